#pragma once
// The platform's network scope applied to Qt sockets: where to listen, where a datagram goes,
// whether a dial may start, and a note of every address used.
#include <QHostAddress>
#include <QString>

class QTcpServer;

namespace app {

QHostAddress scopedListenAddress(const QHostAddress& requested);
QHostAddress scopedDatagramTarget(const QHostAddress& target);
bool dialAllowed(const QString& address);

void noteListen(const QHostAddress& address, quint16 port);

// Listens for TCP connections as the scope allows: a listener for any IPv4 address takes every
// loopback address under the loopback scope (Wi-Fi Direct link aliases included), else the
// scoped address. Notes what it listens on.
bool listenTcp(QTcpServer& server, const QHostAddress& requested, quint16 port);
// The address to report for a peer or bound address (a link alias as its link address).
QString linkAddressOf(const QString& address);
// The address to dial or bind for an address (a link address as its alias under the scope).
QString linkAliasOf(const QString& address);
void noteDatagram(const QHostAddress& target, quint16 port);
void noteDial(const QString& address, quint16 port);

}  // namespace app

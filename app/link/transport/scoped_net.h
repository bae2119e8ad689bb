#pragma once
// The platform's network scope applied to Qt sockets: where to listen, where a datagram goes,
// whether a dial may start, and a note of every address used.
#include <QHostAddress>
#include <QString>

namespace app {

QHostAddress scopedListenAddress(const QHostAddress& requested);
QHostAddress scopedDatagramTarget(const QHostAddress& target);
bool dialAllowed(const QString& address);

void noteListen(const QHostAddress& address, quint16 port);
void noteDatagram(const QHostAddress& target, quint16 port);
void noteDial(const QString& address, quint16 port);

}  // namespace app

/*
 * Translates between Qt addresses and the platform's text-based network scope, and opens TCP
 * listeners within that scope. When the network is not confined, listen and datagram addresses
 * pass through untouched. The note functions only report activity and restrict nothing, so a
 * caller has to ask dialAllowed itself before dialling.
 */
#include "app/link/transport/scoped_net.h"

#include "platform/net/net_scope.h"

#include <QNetworkProxy>
#include <QTcpServer>

#include <cerrno>
#include <unistd.h>

namespace app {
namespace {

std::string addressText(const QHostAddress& address) {
  // Both wildcards share one text, so the scope functions treat a dual-stack request as an IPv4
  // one.
  if (address == QHostAddress(QHostAddress::Any) || address == QHostAddress(QHostAddress::AnyIPv4)) return "0.0.0.0";
  if (address == QHostAddress(QHostAddress::AnyIPv6)) return "::";
  return address.toString().toStdString();
}

QHostAddress fromText(const std::string& text) { return QHostAddress(QString::fromStdString(text)); }

}  // namespace

QHostAddress scopedListenAddress(const QHostAddress& requested) {
  // Returned as is, because a trip through text would turn Any into the IPv4 wildcard.
  if (!platform::NetConfined()) return requested;
  return fromText(platform::ScopedListenAddress(addressText(requested)));
}

QHostAddress scopedDatagramTarget(const QHostAddress& target) {
  if (!platform::NetConfined()) return target;
  return fromText(platform::ScopedDatagramTarget(addressText(target)));
}

bool dialAllowed(const QString& address) { return platform::DialAllowed(address.toStdString()); }

void noteListen(const QHostAddress& address, quint16 port) {
  platform::NoteNetActivity(platform::NetActivity::Kind::Listen, addressText(address), port);
}

bool listenTcp(QTcpServer& server, const QHostAddress& requested, quint16 port) {
  // The devices dial in directly: no proxy is asked for.
  server.setProxy(QNetworkProxy::NoProxy);
  if (platform::NetConfined() && requested == QHostAddress(QHostAddress::AnyIPv4)) {
    // The result is a raw descriptor that this function owns until the server adopts it; a
    // negative value means failure, with the cause in errno.
    const int fd = platform::OpenLoopbackListener(port);
    if (fd >= 0) {
      // On success the server owns the descriptor and closes it; on failure it is still ours to
      // close before falling back to an ordinary listen.
      if (server.setSocketDescriptor(fd)) {
        platform::NoteNetActivity(platform::NetActivity::Kind::Listen, platform::kLoopbackRangeAddress,
                                  server.serverPort());
        return true;
      }
      ::close(fd);
    } else if (errno == EADDRINUSE) {
      return false;  // the port is taken, as for a plain listener
    }
    // No listener on the loopback interface here: the loopback address alone.
  }
  const QHostAddress address = scopedListenAddress(requested);
  if (!server.listen(address, port)) return false;
  // The server's own port is noted, since a request for port 0 gets its number only on binding.
  noteListen(address, server.serverPort());
  return true;
}

QString linkAddressOf(const QString& address) {
  return QString::fromStdString(platform::LinkAddressOf(address.toStdString()));
}

QString linkAliasOf(const QString& address) {
  return QString::fromStdString(platform::LinkAliasOf(address.toStdString()));
}

void noteDatagram(const QHostAddress& target, quint16 port) {
  platform::NoteNetActivity(platform::NetActivity::Kind::Datagram, addressText(target), port);
}

void noteDial(const QString& address, quint16 port) {
  platform::NoteNetActivity(platform::NetActivity::Kind::Dial, address.toStdString(), port);
}

}  // namespace app

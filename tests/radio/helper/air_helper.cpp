// Another process on the simulated air, driven line by line on standard input; each command
// answers one line on standard output. Used by the radio tests to put a tablet, a publisher or
// a PC link in a process of its own (and to kill it there).
//
//   tablet <id> <name>    a tablet radio in range          -> ok
//   group                 its own group                    -> ok
//   join <host|-> <ms>    join the PC's group              -> join <0|1> <clientIp|-> <goIp|-> <error|->
//   link                  the tablet's link                -> link <0|1> <local|-> <peer|->
//   events                link changes seen so far         -> events <list, comma separated|->
//   leave                 leave the link                   -> ok
//   publish               a PC publisher and listener      -> ok <status>
//   requests              connection requests received     -> requests <n> <names, comma separated|->
//   fromid <id> <go>      a PC link to a peer (kept)       -> device <0|1> <local|-> <remote|->
//   exit
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/radio/wifi_direct.h"
#include "platform/radio/wifi_direct_air.h"

namespace wfd = platform::wfd;
namespace air = platform::wfd::air;

namespace {

std::string Or(const std::string& s) { return s.empty() ? "-" : s; }

std::string Joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
  return Or(out);
}

}  // namespace

int main() {
  // Handlers may still run on the air's threads while the program ends: what they touch is
  // never destroyed, and the program ends with _exit.
  auto& mu = *new std::mutex;
  auto& events = *new std::vector<std::string>;
  auto& requests = *new std::vector<std::string>;
  std::unique_ptr<air::Tablet> tablet;
  std::unique_ptr<wfd::WiFiDirectAdvertisementPublisher> publisher;
  std::unique_ptr<wfd::WiFiDirectConnectionListener> listener;
  std::vector<wfd::WiFiDirectDevice> devices;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string reply = "ok";
    if (cmd == "tablet") {
      std::string id, name;
      in >> id >> name;
      tablet = std::make_unique<air::Tablet>(id, name);
      tablet->OnLinkChanged([&](bool up) {
        std::lock_guard lock(mu);
        events.push_back(up ? "up" : "down");
      });
    } else if (cmd == "group" && tablet) {
      tablet->CreateGroup();
    } else if (cmd == "join" && tablet) {
      std::string host;
      int ms = 0;
      in >> host >> ms;
      const auto r = tablet->JoinPcGroup(host == "-" ? "" : host, ms);
      reply = "join " + std::to_string(r.joined ? 1 : 0) + " " + Or(r.clientIp) + " " + Or(r.goIp) + " " + Or(r.error);
    } else if (cmd == "link" && tablet) {
      reply = "link " + std::to_string(tablet->LinkUp() ? 1 : 0) + " " + Or(tablet->LocalIp()) + " " + Or(tablet->PeerIp());
    } else if (cmd == "events") {
      std::lock_guard lock(mu);
      reply = "events " + Joined(events);
    } else if (cmd == "leave" && tablet) {
      tablet->Leave();
    } else if (cmd == "publish") {
      listener = std::make_unique<wfd::WiFiDirectConnectionListener>();
      listener->ConnectionRequested([&](const wfd::ConnectionRequestedEventArgs& args) {
        std::lock_guard lock(mu);
        requests.push_back(args.GetConnectionRequest().DeviceInformation().Name());
      });
      publisher = std::make_unique<wfd::WiFiDirectAdvertisementPublisher>();
      publisher->Start();
      reply = "ok " + std::to_string(static_cast<int>(publisher->Status()));
    } else if (cmd == "requests") {
      std::lock_guard lock(mu);
      reply = "requests " + std::to_string(requests.size()) + " " + Joined(requests);
    } else if (cmd == "fromid") {
      std::string id;
      int go = 0;
      in >> id >> go;
      wfd::ConnectionParameters params;
      params.GroupOwnerIntent = static_cast<int16_t>(go);
      auto op = wfd::WiFiDirectDevice::FromIdAsync(id, params);
      for (int i = 0; i < 2000 && op.Status() == wfd::AsyncStatus::Started; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      wfd::WiFiDirectDevice device;
      if (op.Status() == wfd::AsyncStatus::Completed) device = op.GetResults();
      std::string local, remote;
      if (device) {
        const auto pairs = device.GetConnectionEndpointPairs();
        if (!pairs.empty() && pairs[0].LocalHostName) local = pairs[0].LocalHostName->DisplayName;
        if (!pairs.empty() && pairs[0].RemoteHostName) remote = pairs[0].RemoteHostName->DisplayName;
        devices.push_back(device);
      }
      reply = "device " + std::to_string(device ? 1 : 0) + " " + Or(local) + " " + Or(remote);
    } else if (cmd == "exit") {
      break;
    } else {
      reply = "unknown";
    }
    std::cout << reply << std::endl;
  }
  tablet.reset();
  std::cout.flush();
  ::_exit(0);
}

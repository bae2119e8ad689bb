#pragma once
// The faults of the stored files the links depend on (the secret store with the host's
// identity, the trust list and the block list) and of the preferences, told to the user as a
// notice that stays: what is wrong, the file's name and what to do. For a damaged trust or
// block list the notice offers to start a fresh list, the damaged one kept beside it.
// Owned by the controller; start sets the watches on the stores, stop clears them.
#include "app/common/store/store_fault.h"
#include "app/controller/core/controller_context.h"
#include "app/controller/core/notice_queue.h"

#include <QSet>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

namespace app {

class StoreFaults {
 public:
  explicit StoreFaults(ControllerContext& ctx);
  ~StoreFaults();
  StoreFaults(const StoreFaults&) = delete;
  StoreFaults& operator=(const StoreFaults&) = delete;

  // Watches the identity and the lists, reads the preferences' state and loads the identity.
  void start();
  void stop();

  // The first fault the user has not closed; none while there is none.
  std::optional<Notice> notice() const;
  // The user closed the shown notice: it stays hidden until its text changes.
  void close();
  // The shown notice's action: starts a fresh list in place of the damaged one.
  QCoro::Task<void> runAction();

  // The text of a fault of one store, with the action's label when it offers one.
  enum class Store { identity, trustList, blockList, preferences };
  struct Told {
    QString text;
    QString action;
  };
  static Told tell(Store store, const StoreFault& fault, bool canStartFresh);

 private:
  struct Item {
    Store store;
    StoreFault fault;
    Told told;
  };
  void refresh();
  std::vector<Item> collect() const;
  const Item* shown() const;
  QCoro::Task<void> loadIdentity();

  ControllerContext& ctx_;
  std::vector<Item> items_;
  QSet<QString> closed_;
  bool started_ = false;
  bool freshRunning_ = false;
};

}  // namespace app

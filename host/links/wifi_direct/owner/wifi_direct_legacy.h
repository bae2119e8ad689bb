#pragma once
// The legacy access-point group: an autonomous Wi-Fi Direct group whose access point any Wi-Fi
// device joins with the network name and passphrase the system chose (create_group, status,
// remove_group). Its own state and lock (LegacyGroupState, legacyGroupLock) and its own
// publisher.
//
// Every create_group and remove_group begins a new turn; a worker of an older turn changes no
// field, and the workers take turns on the publisher, so a second create_group restarts the
// creation cleanly and a removal wins over the creation it interrupts. The passphrase is never
// logged and is wiped from memory when the group is removed or created again.
#include <cstdint>
#include <string>

#include "engine/value.h"

namespace host::wfd {

// The channel's create_group and remove_group.
void CreateGroup();
void RemoveGroup();
void CreateGroupWorker(uint64_t turn);
void RemoveGroupWorker(uint64_t turn);
// Replaces the error text of the turn under legacyGroupLock.
void SetGroupPhase(uint64_t turn, const std::string& text);
// The status reply: the group's fields and the internet probe.
engine::EncodableValue GroupStatusReply();

// Overwrites the text's bytes before it is emptied.
void WipeText(std::string& text);

}  // namespace host::wfd

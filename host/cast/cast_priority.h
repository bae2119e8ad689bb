#pragma once
// The cast's threads at THREAD_PRIORITY_HIGHEST (platform/process/thread_priority.h): the cast
// loop's thread, the threads it starts (the encoder's, the NV12 converter's, the stream
// senders'), which carry its name, and the cursor thread. What each got is said once per
// process in the log.
namespace host {

// The calling thread: names it (at most 15 characters) and raises it; role names it in the log.
void RaiseCastThread(const char* threadName, const char* role);
// Every thread of the process named as the calling thread that is not raised yet: those it
// started since it was raised. Nothing on a thread RaiseCastThread did not raise.
void RaiseThreadsStartedHere(const char* role);

}  // namespace host

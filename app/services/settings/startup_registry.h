#pragma once
// The current user's start-up entry that launches the main program minimised at sign-in: on
// this system an autostart desktop entry whose Exec= is the entry's command line.
#include <QString>

#include <optional>

namespace app {

class StartupRegistry {
 public:
  static constexpr const char* kValueName = "QEL Host";
  // The entry's file in the autostart folder.
  static constexpr const char* kEntryFile = "qel-host.desktop";

  // The command line of the entry for the program at exePath: the path in double quotes, a
  // blank and "--minimized".
  static QString commandFor(const QString& exePath);
  // Where the entry is written (the autostart folder's file); empty when there is no such folder.
  static QString entryPath();
  // Writes the entry for the running program, run through its launcher (bin/qel-launch) when one
  // stands beside it; false when that failed. ("register" itself is a
  // reserved word.)
  static bool registerEntry();
  // Removes the entry; true also when there is none.
  static bool unregister();
  // The entry's command line; none when there is no entry or it is empty.
  static std::optional<QString> registeredCommand();
  // The program of a command line: the text in its leading double quotes, else up to the
  // first blank; none for an empty command, an unclosed quote or empty quotes.
  static std::optional<QString> exeOf(const QString& command);
};

}  // namespace app

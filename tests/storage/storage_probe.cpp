// A client start as far as the session store goes, as a process of its own, for tests of what two
// processes do to the storage key at once.
//   save-session <file> <text>: waits for one byte on standard input, then saves {"session": text}
//   to <file> with the key the process selects, and says "saved" or "failed: <reason>".
#include <unistd.h>

#include <cstdio>
#include <string>

#include "storage/secure_storage.h"

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "save-session") return 64;
  char go = 0;
  if (::read(0, &go, 1) != 1) return 65;
  try {
    quillora::save_session_securely({{"session", argv[3]}}, argv[2]);
    std::puts("saved");
    return 0;
  } catch (const std::exception& error) {
    std::printf("failed: %s\n", error.what());
    return 1;
  }
}

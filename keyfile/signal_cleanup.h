// What a fatal signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE) must not
// leave behind: temporary files, overwritten with zeros and removed, then
// private folders, removed. The handler uses only calls that are safe in a
// signal handler, and re-raises the signal, so the process still ends by it.
#ifndef KELDRA_KEYFILE_SIGNAL_CLEANUP_H
#define KELDRA_KEYFILE_SIGNAL_CLEANUP_H

#include <string>

namespace keyfile {

// Registers a path; its slot, or -1 when every slot is taken or the path is
// too long (it is then removed only by its owner's own cleanup).
int remove_on_signal(const std::string &path, bool folder);
// Forgets a slot, once its owner has removed the path itself.
void forget_on_signal(int slot);

} // namespace keyfile

#endif // KELDRA_KEYFILE_SIGNAL_CLEANUP_H

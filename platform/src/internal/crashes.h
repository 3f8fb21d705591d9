// Crashes on purpose: a machine setting ends a chosen process abruptly at its N-th mutating
// call, so that tests can prove what a journaled run leaves behind when it dies between two
// steps. A mutating call is one that changes a file: a create (CreateFileW with a disposition
// other than OPEN_EXISTING, CreateDirectoryW), a write, a flush, a rename, a delete
// disposition or deletion, a change of basic information or of a descriptor; one that changes
// the registry (a created key, a value, a descriptor, a rename, a deletion, a flush); or one
// that changes a service (create, configuration, descriptor, deletion, start, a control other
// than interrogate).
//
// Settings (M/machine/settings/<name>), read once per process and machine:
//   crash-at     "<selector> <N>": the selected process dies at its N-th mutating call
//                (counted from 1), before the call does anything.
//   crash-count  "<selector>": the selected process writes its running count of mutating
//                calls to M/machine/crash-counts/<pid> after each one, so a test can learn
//                how many a run makes.
// A selector is "pid:<decimal pid>", "image:<file name of the process's image>" (ASCII case
// ignored) or "command:<text>" (the process's command line contains the text, which has no
// space: a service's process among others of the same image). A process forked from a test counts from its first call after the fork.
#pragma once

namespace standin {
void mutatingCall();
}  // namespace standin

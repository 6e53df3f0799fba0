#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vantorel::platform {

// Marks every open descriptor above standard error close-on-exec, so that the program this process becomes
// next keeps none of them: a listening socket still open would keep the new run from binding its port, a
// log file's lock would stay taken, a sound server would keep the old connection. Never throws.
void closeDescriptorsOnExec() noexcept;

// Replaces the running program by a new run of its own executable (/proc/self/exe, whatever the file is
// called now) with `arguments`, the first being what the new run sees as its name: every thread ends,
// whatever it is inside, and the process keeps its id, its environment, its working folder and its
// standard streams. Descriptors are closed first (closeDescriptorsOnExec) and the calling thread's signal
// mask is emptied but for the termination signals, which stay blocked until the new run's handlers take them.
// `variables` change the new run's environment (the process's own is left alone, other threads may read
// it): each name given a value is set to it, each given an empty value is removed. Returns only when the
// new run could not be started, with the system's text.
// The environment `environment` (a null-terminated list of "NAME=value") as `variables` change it: every
// variable given is taken out, then those given a value are appended as "NAME=value".
std::vector<std::string> environmentWith(const char* const* environment,
                                         const std::vector<std::pair<std::string, std::string>>& variables);

std::string reexecuteSelf(const std::vector<std::string>& arguments,
                          const std::vector<std::pair<std::string, std::string>>& variables = {});

// A new run started by reexecuteSelf is named "exe" by the kernel (the last part of /proc/self/exe), where
// ps, pgrep, pkill and killall know the process by its program's name: a stop asked by that name would
// miss it. When the calling thread is named "exe" and `program` (what the run sees as its name) is not, the
// thread takes the last part of `program` (the kernel keeps 15 characters), as the run it replaced had.
// Call on the main thread before it starts others: they take its name. Never throws.
void nameAfterProgram(const std::string& program) noexcept;

} // namespace vantorel::platform

// What is checked of a child, each as a reason: "" where it holds, or else
// what the kernel showed. The suite's cases, the guest's init and the cost
// benchmark all ask these, so each check is written once.
#pragma once

#include "elf_file.h"
#include "launcher.h"
#include "procfs.h"
#include "tracer.h"

#include <optional>
#include <string>

namespace spin::check {

// Started, still there after the window with no status change, and runnable.
std::string spins(Child& s);
// As spins, and its user time grows past where it was.
std::string spins_in_user_code(Child& s);
std::string ended_by(std::optional<int> status, int sig);
// Sent `sig`, it ends by that signal within the patience.
std::string ends_on(Child& s, int sig);

// What a case needs of the machine: "" where it gives it, or the reason.
// The launcher's set-up step was refused, or the user namespace that it needs.
std::string refused(Child& s, Step step);
std::string symbol_in(const std::string& path, const std::string& name, std::optional<Symbol>& found);
// `l.path` started traced, with where its main is.
std::string traced_with_main(Launch l, std::optional<Child>& s, std::optional<Symbol>& main_fn);

} // namespace spin::check

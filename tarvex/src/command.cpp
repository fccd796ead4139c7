/*
 * Gives each command its subcommand name from the position of its alternative in Command::value.
 */
#include "tarvex/command.hpp"

namespace tarvex {

namespace {

// Name i belongs to alternative i of the variant; the static_assert checks only that the counts
// match, not the order.
constexpr std::string_view kNames[] = {
    "kernel-compile",  "object-inspect",       "object-link",          "exchange-plan",         "encoder-plan",
    "encoder-reference", "package-inspect",    "package-extract-tile", "package-import-ipuimg", "package-elf-directory",
    "device-probe",    "load",                 "run-diagnostic",       "run-output",            "host-run",
};
static_assert(std::size(kNames) == std::variant_size_v<decltype(Command::value)>);

}  // namespace

std::string_view Command::name() const { return kNames[value.index()]; }

}  // namespace tarvex

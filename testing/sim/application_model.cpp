/*
 * Plays a test's script against the simulated device. Each script item pairs a trigger with an
 * action, and the device model calls start, release, credit_consumed, host_wrote and host_watched
 * as those events happen; each call runs the items whose trigger matches. Actions change tile
 * contexts and memory, write or copy host pages through the target, or signal the process. seen_
 * holds one counter per item: a write count for Write triggers and a fired flag for Watched ones.
 */
#include "ipu-sim/application_model.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace testing_support::sim {

ApplicationModel::ApplicationModel(std::vector<ScriptItem> script, ApplicationTarget target)
    : script_(std::move(script)), target_(std::move(target)), seen_(script_.size(), 0) {
  // watches_waiting_ starts at the number of Watched items and falls by one as each fires in
  // host_watched.
  for (const ScriptItem& item : script_) watches_waiting_ += item.when.kind == ScriptTrigger::Kind::Watched ? 1 : 0;
}

void ApplicationModel::start() {
  for (const ScriptItem& item : script_) {
    if (item.when.kind == ScriptTrigger::Kind::Start) run(item);
  }
}

void ApplicationModel::release() {
  for (const ScriptItem& item : script_) {
    // The lambda holds a reference into script_, so it stays valid only while this model and its
    // script elements do.
    if (item.when.kind == ScriptTrigger::Kind::Release) target_.after(item.when.after, [this, &item] { run(item); });
  }
}

void ApplicationModel::credit_consumed(std::uint32_t number) {
  for (const ScriptItem& item : script_) {
    if (item.when.kind == ScriptTrigger::Kind::Credit && item.when.credit == number) run(item);
  }
}

void ApplicationModel::host_wrote(std::uint32_t offset) {
  for (std::size_t i = 0; i < script_.size(); ++i) {
    const ScriptTrigger& when = script_[i].when;
    // The && stops early, so only a matching item's count grows. It runs only on the write that
    // makes the count equal nth: with nth 3 the third write runs it, and later writes pass it by.
    if (when.kind == ScriptTrigger::Kind::Write && when.offset == offset && ++seen_[i] == when.nth) run(script_[i]);
  }
}

void ApplicationModel::host_watched(std::chrono::nanoseconds watched) {
  for (std::size_t i = 0; i < script_.size(); ++i) {
    const ScriptTrigger& when = script_[i].when;
    // Each Watched item fires once, on the first report at or past its after duration; seen_ set
    // to 1 keeps later reports from running it again.
    if (when.kind != ScriptTrigger::Kind::Watched || seen_[i] != 0 || watched < when.after) continue;
    seen_[i] = 1;
    --watches_waiting_;
    run(script_[i]);
  }
}

std::span<std::uint8_t> ApplicationModel::page_range(const ScriptItem& item, std::uint32_t index,
                                                     std::uint32_t offset, std::size_t length) {
  const std::span<std::uint8_t> page = target_.page(index);
  if (page.empty()) {
    target_.violation(fmt::format("script item {}: no host memory attached under index {}", item.text, index));
    return {};
  }
  // Written so that no sum can overflow: on a 0x1000-byte page, offset 0xff0 and length 0x20 fail
  // because 0x20 > 0x10. Callers read an empty span as failure, so a zero-length range writes
  // nothing.
  if (offset > page.size() || length > page.size() - offset) {
    target_.violation(fmt::format("script item {}: beyond the 0x{:x} bytes attached under index {}", item.text,
                                  page.size(), index));
    return {};
  }
  return page.subspan(offset, length);
}

void ApplicationModel::run(const ScriptItem& item) {
  struct Visitor {
    ApplicationModel& model;
    const ScriptItem& item;
    void operator()(const SetTileState& a) const {
      SimContext& context = model.target_.tile(a.tile).contexts[a.context];
      context.state = a.state;
      context.stops_at.reset();
    }
    void operator()(const SetTileWord& a) const { model.target_.tile(a.tile).memory.set_word(a.address, a.value); }
    void operator()(const SetTileRegisters& a) const {
      SimContext& context = model.target_.tile(a.tile).contexts[a.context];
      context.program_counter = a.program_counter;
      context.worker_status = a.worker_status;
      context.m[1] = a.m1;
      context.m[15] = a.m15;
    }
    void operator()(const WritePage& a) const {
      const auto to = model.page_range(item, a.index, a.offset, a.bytes.size());
      if (to.empty()) return;
      model.target_.post(to.data(), a.bytes);
    }
    void operator()(const CopyPage& a) const {
      const auto from = model.page_range(item, a.from_index, a.from_offset, a.length);
      const auto to = model.page_range(item, a.to_index, a.to_offset, a.length);
      if (from.empty() || to.empty()) return;
      // Read whole before it is written: pages may share memory, so the ranges may overlap.
      model.target_.post(to.data(), model.target_.read(from.data(), from.size()));
    }
    void operator()(const RaiseSignal& a) const { ::kill(::getpid(), a.signal); }
  };
  std::visit(Visitor{*this, item}, item.action);
}

}  // namespace testing_support::sim

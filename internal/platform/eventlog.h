// The event-log facility: channels of rendered events, queried the way the collector asks for
// them (a channel path, a query text and flags), read in batches of handles, each rendered to
// its event XML and closed.
//
// Handles are plain numbers owned by the caller until Close; a result set and each event handle
// taken from it are closed separately, in any order. Implementations are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace corvane::platform {

using EvtHandle = uint64_t;
inline constexpr EvtHandle kNullEvtHandle = 0;

// Query flags (their Windows values, so queries built for either read the same).
inline constexpr uint32_t kEvtQueryChannelPath = 0x1;
inline constexpr uint32_t kEvtQueryReverseDirection = 0x200;

// The code Next reports once a result set has handed out every event.
inline constexpr int kErrorNoMoreItems = 259;

// The error Next returns at the end of a result set (code kOutOfRange); IsNoMoreItems tells it
// from other failures.
base::Error NoMoreItems();
bool IsNoMoreItems(const base::Error& err);

class EventLog {
 public:
  virtual ~EventLog() = default;

  // Opens the events of `channel` that match `query` ("*" or the XPath subset the collector
  // builds). An unknown channel gives kNotFound; a query outside the subset kInvalidArgument.
  // With kEvtQueryReverseDirection the newest event comes first.
  virtual base::Result<EvtHandle> Query(std::string_view channel,
                                        std::string_view query,
                                        uint32_t flags) = 0;

  // Appends up to `max` event handles of the result set to `out`. At the end of the set it returns
  // NoMoreItems() and appends nothing; when no event arrives within `timeout` it returns a
  // kDeadlineExceeded error.
  virtual base::Error Next(EvtHandle result_set,
                           size_t max,
                           std::chrono::milliseconds timeout,
                           std::vector<EvtHandle>& out) = 0;

  // The event's XML document (UTF-8), starting with its <Event> element.
  virtual base::Result<std::string> RenderXML(EvtHandle event) = 0;

  // Releases a result set or an event handle; unknown handles are ignored.
  virtual void Close(EvtHandle handle) = 0;

  // Problems noticed while reading `channel` that a query does not fail for (a damaged part of a
  // file skipped, events forgotten to keep memory bounded), each handed out once.
  virtual std::vector<base::Error> TakeProblems(std::string_view /*channel*/) { return {}; }
};

// Closes a handle when it goes out of scope.
class ScopedEvtHandle {
 public:
  ScopedEvtHandle(EventLog& log, EvtHandle h) : log_(log), h_(h) {}
  ~ScopedEvtHandle() {
    if (h_ != kNullEvtHandle) {
      log_.Close(h_);
    }
  }
  ScopedEvtHandle(const ScopedEvtHandle&) = delete;
  ScopedEvtHandle& operator=(const ScopedEvtHandle&) = delete;
  EvtHandle get() const { return h_; }

 private:
  EventLog& log_;
  EvtHandle h_;
};

// The file name stem of a channel in an event store: the channel path with "/" written as "%4"
// ("Microsoft-Windows-Sysmon/Operational" -> "Microsoft-Windows-Sysmon%4Operational").
std::string ChannelFileStem(std::string_view channel);
// The channel path a file name stem stands for ("%4" read back as "/").
std::string ChannelFromFileStem(std::string_view stem);

// Events a store keeps in its index per channel (40 bytes each) unless told otherwise.
inline constexpr size_t kMaxIndexedPerChannel = 100'000;

struct EventStoreOptions {
  // 0: kMaxIndexedPerChannel.
  size_t MaxIndexedPerChannel = 0;
};

// The event store on this machine: a directory in which the events of a channel <name> are in
// <name>.evtx, <name>.xml (rendered <Event> documents one after another) and any file under the
// folder <name>/ (either form, told apart by content), where <name> is ChannelFileStem. Files
// are indexed (size, modification time, record IDs and times) so unchanged files are not read
// again and appended events are read incrementally. Only regular files are opened, never waited
// on. A channel's index holds at most MaxIndexedPerChannel events: beyond that the oldest are
// forgotten and TakeProblems says how many. A forward query gives the events in record-ID order
// (those without an ID first); a reverse one newest first by time. `clock` gives the "now" of
// time windows and must outlive the store.
std::unique_ptr<EventLog> NewEventStore(std::filesystem::path dir, const base::Clock& clock);
std::unique_ptr<EventLog> NewEventStore(std::filesystem::path dir,
                                        const base::Clock& clock,
                                        EventStoreOptions options);

// How many event documents an event store has read into its indexes so far (0 for any other
// EventLog): tells that unchanged files are not read again and appended ones only in part.
uint64_t EventStoreIndexedEvents(const EventLog& store);
// How many events an event store holds in its index for `channel` now (0 for any other EventLog).
size_t EventStoreHeldEvents(EventLog& store, std::string_view channel);

}  // namespace corvane::platform

// An in-memory event log for tests: channels hold prepared event XML, queries are recorded
// rather than evaluated, and failures can be injected at each step.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/platform/eventlog.h"

namespace corvane::platform::fake {

class EventLog final : public platform::EventLog {
 public:
  struct Event {
    std::string XML;
    bool RenderFails = false;
  };
  struct QueryCall {
    std::string Channel;
    std::string Query;
    uint32_t Flags = 0;
  };

  // The events of a channel, newest first (the order of a reverse query).
  void SetChannel(const std::string& channel, std::vector<Event> newest_first);
  // Adds events newer than every event already held.
  void AddNewest(const std::string& channel, std::vector<Event> newest_first);
  // Query of `channel` fails with `err` (an unknown channel fails with kNotFound anyway).
  void FailQuery(const std::string& channel, base::Error err);
  // Next on a result set of `channel` fails with `err` once `after` events were handed out.
  void FailNextAfter(const std::string& channel, size_t after, base::Error err);

  std::vector<QueryCall> Queries() const;
  // Handles handed out and not yet closed.
  size_t OpenHandles() const;
  // Largest batch size asked of Next and the time-out it came with.
  size_t LastNextMax() const;
  std::chrono::milliseconds LastNextTimeout() const;

  base::Result<EvtHandle> Query(std::string_view channel,
                                std::string_view query,
                                uint32_t flags) override;
  base::Error Next(EvtHandle result_set,
                   size_t max,
                   std::chrono::milliseconds timeout,
                   std::vector<EvtHandle>& out) override;
  base::Result<std::string> RenderXML(EvtHandle event) override;
  void Close(EvtHandle handle) override;

 private:
  struct Channel {
    std::vector<Event> events;
    base::Error query_err;
    size_t fail_after = SIZE_MAX;
    base::Error next_err;
  };
  struct Set {
    std::string channel;
    std::vector<Event> events;
    size_t next = 0;
  };
  mutable base::Mutex mu_;
  std::map<std::string, Channel> channels_ GUARDED_BY(mu_);
  std::map<EvtHandle, Set> sets_ GUARDED_BY(mu_);
  std::map<EvtHandle, Event> events_ GUARDED_BY(mu_);
  std::vector<QueryCall> queries_ GUARDED_BY(mu_);
  EvtHandle next_handle_ GUARDED_BY(mu_) = 1;
  size_t last_max_ GUARDED_BY(mu_) = 0;
  std::chrono::milliseconds last_timeout_{0};
};

}  // namespace corvane::platform::fake

/*
 * Simulates an event log through two kinds of handle. Query copies a channel's events into a
 * result set, Next moves that set's cursor and issues a handle for each event, RenderXML reads an
 * event by its handle, and Close forgets a handle of either kind. Tests prepare channels and arm
 * failures beforehand, and the calls made are recorded for them to check. The methods take mu_, so
 * a test may change a channel while the code under test reads it.
 */
#include "internal/platform/fake/eventlog.h"

#include <algorithm>

#include "internal/base/mutex.h"

namespace corvane::platform::fake {

void EventLog::SetChannel(const std::string& channel, std::vector<Event> newest_first) {
  base::MutexLock lock(mu_);
  // Replaces the events only: errors already armed on the channel stay, and open result sets keep
  // their own copies.
  channels_[channel].events = std::move(newest_first);
}

void EventLog::AddNewest(const std::string& channel, std::vector<Event> newest_first) {
  base::MutexLock lock(mu_);
  auto& evs = channels_[channel].events;
  // Inserting at the front keeps the order newest first: [c, b] plus [e, d] becomes [e, d, c, b].
  evs.insert(evs.begin(), newest_first.begin(), newest_first.end());
}

void EventLog::FailQuery(const std::string& channel, base::Error err) {
  base::MutexLock lock(mu_);
  // Indexing creates a missing channel, which from then on is known to Query.
  channels_[channel].query_err = std::move(err);
}

void EventLog::FailNextAfter(const std::string& channel, size_t after, base::Error err) {
  base::MutexLock lock(mu_);
  channels_[channel].fail_after = after;
  channels_[channel].next_err = std::move(err);
}

std::vector<EventLog::QueryCall> EventLog::Queries() const {
  base::MutexLock lock(mu_);
  return queries_;
}

size_t EventLog::OpenHandles() const {
  base::MutexLock lock(mu_);
  return sets_.size() + events_.size();
}

size_t EventLog::LastNextMax() const {
  base::MutexLock lock(mu_);
  return last_max_;
}

std::chrono::milliseconds EventLog::LastNextTimeout() const {
  base::MutexLock lock(mu_);
  return last_timeout_;
}

base::Result<EvtHandle> EventLog::Query(std::string_view channel,
                                        std::string_view query,
                                        uint32_t flags) {
  base::MutexLock lock(mu_);
  // Recorded before the checks, so refused queries are listed too.
  queries_.push_back({std::string(channel), std::string(query), flags});
  auto it = channels_.find(std::string(channel));
  if (it == channels_.end()) {
    return base::Error("el canal no existeix: " + std::string(channel), base::Code::kNotFound);
  }
  if (it->second.query_err) {
    return it->second.query_err;
  }
  Set set{it->first, it->second.events, 0};
  // Storage is newest first, so a query without the reverse flag needs the copy turned round: [c,
  // b, a] is read as a, b, c.
  if ((flags & kEvtQueryReverseDirection) == 0) {
    std::reverse(set.events.begin(), set.events.end());
  }
  // Both maps draw on one counter, so a number is never a result set and an event at once; Close
  // relies on this when it erases from both.
  EvtHandle h = next_handle_++;
  sets_.emplace(h, std::move(set));
  return h;
}

base::Error EventLog::Next(EvtHandle result_set,
                           size_t max,
                           std::chrono::milliseconds timeout,
                           std::vector<EvtHandle>& out) {
  base::MutexLock lock(mu_);
  last_max_ = std::max(last_max_, max);
  last_timeout_ = timeout;
  auto it = sets_.find(result_set);
  if (it == sets_.end()) {
    return base::Error("identificador de consulta no vàlid", base::Code::kInvalidArgument);
  }
  Set& set = it->second;
  const Channel& ch = channels_[set.channel];
  // Tested before the end of the set, so a limit equal to the event count gives next_err instead
  // of NoMoreItems. The limit is read from the channel on each call and so also affects sets
  // already open.
  if (set.next >= ch.fail_after) {
    return ch.next_err;
  }
  if (set.next >= set.events.size()) {
    return NoMoreItems();
  }
  // With 5 events, a limit of 3 and max 2, successive calls give 2 handles, 1 handle, then
  // next_err.
  for (size_t n = 0; n < max && set.next < set.events.size() && set.next < ch.fail_after; n++) {
    EvtHandle h = next_handle_++;
    // The event is copied, so its handle stays usable after the result set is closed.
    events_.emplace(h, set.events[set.next++]);
    out.push_back(h);
  }
  return base::Error();
}

base::Result<std::string> EventLog::RenderXML(EvtHandle event) {
  base::MutexLock lock(mu_);
  auto it = events_.find(event);
  if (it == events_.end()) {
    return base::Error("identificador d'esdeveniment no vàlid", base::Code::kInvalidArgument);
  }
  if (it->second.RenderFails) {
    return base::Error("EvtRender: error simulat");
  }
  return it->second.XML;
}

void EventLog::Close(EvtHandle handle) {
  base::MutexLock lock(mu_);
  sets_.erase(handle);
  events_.erase(handle);
}

}  // namespace corvane::platform::fake

// The delivery soak: events with unique markers stream into the agent's event store while the
// agent is killed (SIGKILL) and started again, and the gateway delays, fails, rejects and answers
// late; at the end every marker must be at the gateway exactly once. The end-to-end test runs it
// briefly; bench/soak_nolost runs it for ten minutes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvane::testing {

struct SoakOptions {
  std::filesystem::path AgentBinary;
  std::chrono::seconds Duration{20};     // how long events stream
  double EventsPerSecond = 20;           // over two channels
  int Kills = 3;                         // SIGKILLs spread over the duration
  bool Faults = true;                    // gateway faults change every few seconds
  std::chrono::seconds DrainLimit{120};  // how long the end may take to deliver the rest
  std::function<void(const std::string&)> Progress;  // a line now and then; may be empty
};

struct SoakResult {
  uint64_t Events = 0;      // markers written
  uint64_t Delivered = 0;   // distinct markers at the gateway
  uint64_t Lost = 0;        // written, never delivered
  uint64_t Duplicated = 0;  // rows beyond the first of a marker
  int Kills = 0;
  int Faults = 0;          // fault periods the gateway went through
  int64_t RSSStartKB = 0;  // the agent's resident memory once running, and at the end
  int64_t RSSEndKB = 0;
  int64_t RSSMaxKB = 0;
  bool StoppedOnTerm = false;           // the last agent ended on SIGTERM within 15 s, with code 0
  std::vector<std::string> LostSample;  // a few lost markers
  std::vector<std::string> DuplicatedSample;  // a few duplicated ones
  std::string AgentLog;                       // the last agent's standard error
};

SoakResult RunSoak(const SoakOptions& options);

// "events=N kills=N faults=N lost=N duplicated=N rss_start_kb=N rss_end_kb=N rss_max_kb=N"
std::string SoakSummary(const SoakResult& r);

}  // namespace corvane::testing

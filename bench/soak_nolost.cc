// The ten-minute delivery soak: events with unique markers stream into the agent's event store
// while the agent is killed (SIGKILL) and started again and the test gateway delays, fails,
// rejects and answers late. Prints the figures; exits 1 when an event was lost or delivered
// twice, or the agent did not stop on SIGTERM.
//
//   build/bench/soak_nolost [seconds=600] [events_per_second=40] [kills=10]
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/e2e/soak.h"

int main(int argc, char** argv) {
  corvane::testing::SoakOptions opts;
  opts.AgentBinary = CORVANE_BIN;
  opts.Duration = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 600);
  opts.EventsPerSecond = argc > 2 ? std::atof(argv[2]) : 40;
  opts.Kills = argc > 3 ? std::atoi(argv[3]) : 10;
  opts.DrainLimit = std::chrono::seconds(600);
  opts.Progress = [](const std::string& line) { std::cerr << "soak: " << line << std::endl; };
  corvane::testing::SoakResult r = corvane::testing::RunSoak(opts);
  std::cout << corvane::testing::SoakSummary(r) << std::endl;
  for (const auto& m : r.LostSample) {
    std::cout << "lost " << m << "\n";
  }
  for (const auto& m : r.DuplicatedSample) {
    std::cout << "duplicated " << m << "\n";
  }
  bool ok = r.Events > 0 && r.Lost == 0 && r.Duplicated == 0 && r.StoppedOnTerm;
  if (!ok) {
    std::cerr << r.AgentLog.substr(r.AgentLog.size() > 20000 ? r.AgentLog.size() - 20000 : 0);
  }
  return ok ? 0 : 1;
}

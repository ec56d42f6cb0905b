// Sigma rule files come from outside (a rule folder, an updated collection): any bytes must load
// or be refused with a reason, never crash, and whatever loads must evaluate an event.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/sigma/sigma.h"

namespace {

class StillClock final : public corvane::base::Clock {
 public:
  corvane::base::Time Now() const override { return corvane::base::Time{}; }
  bool Sleep(const corvane::base::Context&, corvane::base::Duration) const override {
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::sigma::Options opts;
  opts.Placeholders["Administrators"] = {"adm_*"};
  corvane::sigma::Compiler c(opts);
  c.AddText(text, "fuzz.yml");
  auto set = c.Build();
  static const StillClock clock;
  corvane::sigma::Engine engine(clock, set);
  corvane::sigma::Event ev;
  ev.SetChannel("Microsoft-Windows-Sysmon/Operational");
  ev.SetEventID(1);
  ev.Add("EventID", "1");
  ev.Add("Image", "C:\\Windows\\System32\\cmd.exe");
  ev.Add("CommandLine", "cmd.exe /c whoami -enc aQBlAHgA");
  ev.Add("DestinationIp", "10.1.2.3");
  ev.Add("UtcTime", "2026-03-01 09:15:30.123");
  (void)engine.Evaluate(ev);
  ev.SetChannel("Security");
  ev.SetEventID(4688);
  (void)engine.Evaluate(ev);
  return 0;
}

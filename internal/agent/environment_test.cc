/*
 * Tests the bundle from three sides: the completeness check, the agent's refusal to start from an
 * incomplete one, and the identifier made through it. Most tests fill the bundle with fakes and
 * change one thing; the last one uses this machine's real facilities. The fixture points
 * ProgramFiles at a temporary folder and puts an empty JSON object at config::Path(), so each test
 * starts from a configuration file without an identifier.
 */
#include "internal/agent/environment.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/agent/fake_environment.h"
#include "internal/base/timefmt.h"
#include "internal/config/identity.h"
#include "internal/testing/testing.h"

namespace corvane::agent {
namespace {

class EnvironmentTest : public ::testing::Test {
 protected:
  // env_ is set before the body runs, so the variable is already redirected when config::Path() is
  // asked for here.
  EnvironmentTest() : env_("ProgramFiles", dir_.path().string()) {
    testing::WriteFile(config::Path(), "{}");
  }

  // Declared in the order they depend on each other: env_ needs the folder, and fakes_ needs both
  // clock and folder.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  testing::FakeClock clock_{*base::ParseRFC3339("2026-03-01T10:00:00Z")};
  FakeEnvironment fakes_{clock_, dir_.path()};
};

// A bundle with a member missing is refused by name: a component would otherwise reach the
// machine, or crash, far from where the bundle was put together.
TEST_F(EnvironmentTest, EveryRequiredMemberIsChecked) {
  // The full bundle has to pass first, or the errors below would not prove that the cleared member
  // caused them.
  EXPECT_TRUE(CheckEnvironment(fakes_.Fill()).ok());

  // Each entry pairs the name expected in the error with the change that unsets that member. A
  // newly required member needs a row here too, as the compiler will not ask for one.
  const std::pair<const char*, std::function<void(Environment&)>> cases[] = {
      {"clock", [](Environment& e) { e.clock = nullptr; }},
      {"fs", [](Environment& e) { e.fs = nullptr; }},
      {"hostname", [](Environment& e) { e.hostname = nullptr; }},
      {"registry", [](Environment& e) { e.registry = nullptr; }},
      {"interfaces", [](Environment& e) { e.interfaces = nullptr; }},
      {"runner", [](Environment& e) { e.runner = nullptr; }},
      {"commands", [](Environment& e) { e.commands = nullptr; }},
      {"service_manager", [](Environment& e) { e.service_manager = nullptr; }},
      {"processes", [](Environment& e) { e.processes = nullptr; }},
      {"machine_load", [](Environment& e) { e.machine_load = nullptr; }},
      {"usb_registry", [](Environment& e) { e.usb_registry = nullptr; }},
      {"dir_watcher", [](Environment& e) { e.dir_watcher = nullptr; }},
      {"sessions", [](Environment& e) { e.sessions = nullptr; }},
      {"collector_sources", [](Environment& e) { e.collector_sources = nullptr; }},
      {"getenv", [](Environment& e) { e.getenv = nullptr; }},
      {"exit", [](Environment& e) { e.exit = nullptr; }},
  };
  for (const auto& [name, clear] : cases) {
    SCOPED_TRACE(name);
    // A fresh bundle for each case, so just one member is missing. The check reports only the
    // first gap, and one left over from an earlier case would hide the later ones.
    Environment e = fakes_.Fill();
    clear(e);
    EXPECT_EQ(CheckEnvironment(e).Message(), std::string("l'entorn de l'agent no té ") + name);
  }

  // The scanner alone may be left out: the configuration chooses one.
  Environment e = fakes_.Fill();
  e.scanner = nullptr;
  EXPECT_TRUE(CheckEnvironment(e).ok());
}

TEST_F(EnvironmentTest, TheAgentIsNotBuiltFromAnIncompleteBundle) {
  // An empty configuration parses without error, which leaves the missing host name as the reason
  // for the refusal.
  auto [cfg, err] = config::Parse("{}", config::Path());
  ASSERT_TRUE(err.ok()) << err.Message();
  Environment e = fakes_.Fill();
  e.hostname = nullptr;
  testing::LogCapture logs;
  auto a = Agent::New(logs.logger(), "host_test", cfg, std::move(e));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message(), "l'entorn de l'agent no té hostname");
  EXPECT_FALSE(std::filesystem::exists(config::LogDir())) << "nothing was started";
}

// The identifier's fingerprint comes from the bundle, not from this machine.
TEST_F(EnvironmentTest, TheIdentifierIsMadeFromTheBundle) {
  // A single interface, up and not loopback, with a fixed hardware address: the bytes 02 00 5e 10
  // 00 01 must appear in the stored identity as "02:00:5e:10:00:01".
  fakes_.interfaces.Set({{.Name = "eth0",
                          .Up = true,
                          .Loopback = false,
                          .HardwareAddr = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01},
                          .Addrs = {}}});
  auto [id, err] = EnsureAgentID(fakes_.Fill());
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE(id.starts_with("CRV-")) << id;
  // The identifier must be in the registry as well as in agent.json. value_or turns a missing
  // value into a failed comparison.
  EXPECT_EQ(fakes_.registry->GetString(config::kAgentRegistryKey, config::kAgentRegistryValue)
                .value_or(""),
            id);
  nlohmann::json stored = nlohmann::json::parse(testing::ReadFile(config::Path()));
  EXPECT_EQ(stored["agent_id"], id);
  // Compares the whole object, so an extra field or a value taken from this machine fails the
  // test.
  EXPECT_EQ(stored["identity"],
            (nlohmann::json{{"machine_guid", FakeEnvironment::kMachineGUID},
                            {"hostname", FakeEnvironment::kHostname},
                            {"macs", {"02:00:5e:10:00:01"}}}));
}

// What main hands down is complete and keeps the identifier where a reinstallation finds it:
// agent.json and the registry copy under the installation's state folder.
TEST_F(EnvironmentTest, ThisMachinesBundleIsCompleteAndKeepsTheIdentifier) {
  Environment system = SystemEnvironment();
  ASSERT_TRUE(CheckEnvironment(system).ok());

  auto [id, err] = EnsureAgentID(system);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE(id.starts_with("CRV-")) << id;
  // Opens the registry again instead of asking the bundle's own object.
  EXPECT_EQ(config::OpenRegistry()
                ->GetString(config::kAgentRegistryKey, config::kAgentRegistryValue)
                .value_or(""),
            id);
  // A second call must return the stored identifier, not make another.
  EXPECT_EQ(EnsureAgentID(system).first, id);

  // agent.json wiped by a reinstallation: the same identifier comes back.
  testing::WriteFile(config::Path(), "{}");
  // agent.json no longer holds an agent_id, so the identifier cannot have been read from there.
  EXPECT_EQ(EnsureAgentID(system).first, id);
}

}  // namespace
}  // namespace corvane::agent

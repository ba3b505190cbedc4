/*
 * Tests how the catalogue recognises virtual devices, lists devices and picks one by name or by
 * default. Most tests fill a scripted host through mixed_host and then change a default or script
 * a failure on it. The expected values depend on the order of that device table, because defaults
 * are given as indexes into it.
 */
#include "audio/device_catalogue.h"

#include <gtest/gtest.h>

#include "audio/testing/fake_host.h"

namespace calvane::audio {
namespace {

using testing::fake_input;
using testing::fake_output;
using testing::FakeDeviceSpec;
using testing::FakeHost;

TEST(LooksVirtual, MarkersAfterUnicodeLowerCasing) {
  // "Microphone (USB Audio)" shows that "audio" alone is no marker. The Ü literal is split because
  // the B and E after \x9C are hex digits and would be read as part of the escape.
  const std::pair<const char*, bool> cases[] = {
      {"CABLE Output (VB-Audio Virtual Cable)", true},
      {"VoiceMeeter Input", true},
      {"BLACKHOLE 2ch", true},
      {"VB Audio Point", true},
      {"Microphone (USB Audio)", false},
      {"Decablezone", true},  // a plain substring test, not a word test
      {"My VIRTUAL mic", true},
      {"", false},
      {"\xC3\x9C"
       "BERCABLE",
       true},                                 // ÜBERCABLE
      {"MIKROFON \xC3\x84\xC3\x96", false},   // MIKROFON ÄÖ
      {"\xFF\xFE broken utf-8 cable", true},  // invalid bytes do not hide a marker
  };
  for (auto [name, expected] : cases) EXPECT_EQ(looks_virtual(name), expected) << name;
}

// Two inputs, one unreadable input, a duplex headset, two outputs that share
// a name, and a monitor that the system calls virtual and its name does not.
void mixed_host(FakeHost& host) {
  FakeDeviceSpec unreadable = fake_input("x");
  // The name given above is only a placeholder; without one, name() returns an error.
  unreadable.name.reset();
  FakeDeviceSpec headset = fake_input("Headset", 1);
  // Adding output ranges to an input spec makes the device duplex, so it is listed once per
  // direction.
  headset.output_ranges = {{2, SampleFormat::f32, 8000, 48000}};
  FakeDeviceSpec monitor = fake_input("Monitor of Speakers");
  monitor.system_virtual = true;
  // Tests refer to these by index: 0 monitor, 1 USB microphone, 2 cable, 3 unreadable, 4 headset,
  // 5 and 6 the two speakers.
  host.devices_spec = {monitor,
                       fake_input("Microphone (USB)"),
                       fake_input("CABLE Output (VB-Audio Virtual Cable)"),
                       unreadable,
                       headset,
                       fake_output("Speakers", 2, 48000),
                       fake_output("Speakers", 2, 44100)};
  host.default_input = 2;
  host.default_output = 5;
}

TEST(ListDevices, InputsThenOutputsWithMarks) {
  FakeHost host;
  mixed_host(host);
  const auto list = list_devices(host).value();
  // Seven devices give seven entries by coincidence: the unreadable one is left out and the
  // headset counts twice.
  ASSERT_EQ(list.size(), 7u);
  // Both "Speakers" entries are marked default although only index 5 is, because the two cannot be
  // told apart by name.
  const std::tuple<std::string, std::string, bool, bool> expected[] = {
      {"Monitor of Speakers", "input", true, false},
      {"Microphone (USB)", "input", false, false},
      {"CABLE Output (VB-Audio Virtual Cable)", "input", true, true},
      {"Headset", "input", false, false},
      {"Headset", "output", false, false},
      {"Speakers", "output", false, true},
      {"Speakers", "output", false, true},
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& [name, kind, is_virtual, is_default] = expected[i];
    EXPECT_EQ(list[i].name, name);
    EXPECT_EQ(list[i].kind, kind);
    EXPECT_EQ(list[i].is_virtual, is_virtual) << name;
    EXPECT_EQ(list[i].is_default, is_default) << name << " " << kind;
  }
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(
      to_json(list[2]).dump(),
      R"j({"name":"CABLE Output (VB-Audio Virtual Cable)","kind":"input","is_virtual":true,"is_default":true})j");
}

TEST(ListDevices, FailedEnumerationIsAnErrorNotAnEmptyList) {
  FakeHost host;
  mixed_host(host);
  // Only the first enumeration fails, so the second listing below succeeds on the same host.
  host.enumeration_failures = {true};
  auto failed = list_devices(host);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain(), "could not list the audio devices: fake enumeration failure");
  EXPECT_EQ(list_devices(host).value().size(), 7u);  // the next listing asks again
}

TEST(ListDevices, UnreadableDefaultNameMarksNothingDefault) {
  FakeHost host;
  mixed_host(host);
  host.devices_spec[3].input_ranges = {{1, SampleFormat::f32, 8000, 48000}};
  host.default_input = 3;  // the unreadable one
  const auto list = list_devices(host);
  for (const auto& d : list.value()) {
    // Outputs are skipped because "Speakers" is still a readable default there.
    if (d.kind == "input") {
      EXPECT_FALSE(d.is_default) << d.name;
    }
  }
}

// Turns a failed lookup into text, so a mismatch prints readably instead of failing on value().
// The device found must have a readable name.
std::string name_of(const krv::Result<DevicePtr>& r) {
  return r.ok() ? r.value()->name().value() : "<error>";
}

TEST(FindInputDevice, DefaultAvoidsVirtualDevices) {
  FakeHost host;
  mixed_host(host);  // the default input is the virtual cable, the first input a monitor
  // Index 2 is ruled out by its name and index 0 by the system's mark, which leaves index 1 as the
  // first real input.
  EXPECT_EQ(name_of(find_input_device(host, std::nullopt)), "Microphone (USB)");
  host.default_input = 0;  // virtual by what the system says alone
  EXPECT_EQ(name_of(find_input_device(host, std::nullopt)), "Microphone (USB)");

  FakeHost all_virtual;
  all_virtual.devices_spec = {fake_input("Virtual A"), fake_input("CABLE B")};
  // The default is deliberately not the first entry: getting "CABLE B" shows that the fallback is
  // the default device, not the first in the list.
  all_virtual.default_input = 1;
  EXPECT_EQ(name_of(find_input_device(all_virtual, std::nullopt)), "CABLE B");

  FakeHost real_default;
  mixed_host(real_default);
  // A real default wins even though the USB microphone comes earlier in the list.
  real_default.default_input = 4;
  EXPECT_EQ(name_of(find_input_device(real_default, std::nullopt)), "Headset");
}

TEST(FindDevices, ErrorsCarryTheGivenNameVerbatim) {
  FakeHost host;
  mixed_host(host);
  // The names differ from a real input by case, by a trailing space, and by belonging to an output
  // only: matching is exact and per direction.
  const std::pair<std::optional<std::string>, std::string> inputs[] = {
      {"microphone (usb)", "input 'microphone (usb)' not found"},
      {"Microphone (USB) ", "input 'Microphone (USB) ' not found"},
      {"Speakers", "input 'Speakers' not found"},
  };
  for (const auto& [name, message] : inputs) {
    auto r = find_input_device(host, name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), message);
  }
  auto out = find_output_device(host, std::string("Headphones"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "output 'Headphones' not found");

  // With no devices and no defaults, the input and output lookups fail with different messages.
  FakeHost empty;
  auto in = find_input_device(empty, std::nullopt);
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.error().message(), "no input device available");
  auto def_out = find_output_device(empty, std::nullopt);
  ASSERT_FALSE(def_out.ok());
  EXPECT_EQ(def_out.error().message(), "no default output device");

  FakeHost failing;
  mixed_host(failing);
  failing.enumeration_failures = {true};
  auto failed = find_input_device(failing, std::string("Microphone (USB)"));
  ASSERT_FALSE(failed.ok());
  // The enumeration's own error comes through, rather than a claim that the device was not found.
  EXPECT_EQ(failed.error().message(), "fake enumeration failure");
}

TEST(FindOutputDevice, DuplicateNamesResolveToTheFirst) {
  FakeHost host;
  mixed_host(host);
  auto r = find_output_device(host, std::string("Speakers"));
  ASSERT_TRUE(r.ok());
  // The names are equal, so the rate tells the two apart: 48000 is index 5, 44100 would be index
  // 6.
  EXPECT_EQ(r.value()->default_config(Direction::output).value().rate, 48000u);
  EXPECT_EQ(name_of(find_output_device(host, std::nullopt)), "Speakers");
}

}  // namespace
}  // namespace calvane::audio

/*
 * Checks the listing, the id lookup and the busy advice against a FakeDeviceLayer whose hosts and
 * devices are scripted as plain data. The helpers build a driver host named JACK and a system host
 * named ALSA; a test then sets error fields or channel counts before handing the hosts to the
 * layer. Channel counts also serve as markers that tell devices with equal names apart. Tests with
 * many cases loop over a table and print a label with each failure.
 */
#include "audio/devices/device_listing.h"

#include <gtest/gtest.h>

#include "audio/devices/fake_layer.h"

namespace gw::audio {
namespace {

using devices::fake_device;
using devices::FakeDevice;
using devices::FakeDeviceLayer;
using devices::FakeHost;
using devices::HostRole;
using devices::OutputConfig;
using devices::SampleFormat;
using devices::SupportedOutputRange;

// Spelled out again rather than obtained from device_error_text, so a change to the wording there
// fails these tests. The literals break at another place, but the joined text has to be identical.
const std::string kBusy =
    "Звуковая карта занята другим приложением. Если открыт Mixloft, выберите «Настройки → Звук → Через Mixloft». "
    "Иначе закройте приложение, которое использует звук.";

FakeHost driver_host(std::vector<FakeDevice> devices) {
  return FakeHost{.id = {HostRole::Driver, "JACK"}, .devices = std::move(devices)};
}

// default_device is a device name, not an index; it may name a device that is not in the list,
// which the fake treats as having no default.
FakeHost system_host(std::vector<FakeDevice> devices, std::optional<std::string> default_device = std::nullopt) {
  return FakeHost{.id = {HostRole::System, "ALSA"}, .devices = std::move(devices), .default_device = default_device};
}

// Replaces only the supported ranges. The default configuration from fake_device stays, so an
// empty channel_counts models a device that reports no ranges yet still has a default.
FakeDevice with_ranges(std::string name, std::vector<uint16_t> channel_counts) {
  FakeDevice d = fake_device(std::move(name));
  d.supported.clear();
  for (uint16_t c : channel_counts) d.supported.push_back({c, 44100, 48000, SampleFormat::F32});
  return d;
}

TEST(ListOutputInfo, DriverHostFirstWithPrefixedIdsAndOnlySystemDefaults) {
  // The script names the system host first; the listing still starts with the driver host.
  FakeDeviceLayer layer({system_host({fake_device("Speakers"), fake_device("HDMI")}, "Speakers"),
                         driver_host({fake_device("system", 8), fake_device("Speakers")})});

  // The fields are, in order, id, name, backend, channels and is_default.
  const std::vector<AudioOutputInfo> expected = {
      {"JACK::system", "system", "JACK", 8, false},
      {"JACK::Speakers", "Speakers", "JACK", 2, false},  // same name as the default, but not the system host
      {"Speakers", "Speakers", "ALSA", 2, true},
      {"HDMI", "HDMI", "ALSA", 2, false},
  };
  EXPECT_EQ(list_output_info(layer, false), expected);
  // Dropping the first two expected rows removes the JACK devices, which shows that skip_asio
  // leaves the system rows unchanged.
  EXPECT_EQ(list_output_info(layer, true), std::vector<AudioOutputInfo>(expected.begin() + 2, expected.end()));
  EXPECT_EQ(list_output_ids(layer), (std::vector<std::string>{"JACK::system", "JACK::Speakers", "Speakers", "HDMI"}));
  EXPECT_EQ(layer.live_hosts(), 0u);  // every host object is released by the end of the call
}

TEST(ListOutputInfo, ChannelCountFallbacks) {
  FakeDevice no_ranges = with_ranges("none", {});
  FakeDevice ranges_fail = fake_device("default only", 6);
  ranges_fail.supported_error = "cannot read formats";
  // Copied after supported_error is set, so this device fails on the ranges as well as on the
  // default configuration.
  FakeDevice both_fail = ranges_fail;
  both_fail.name = "nothing";
  both_fail.default_error = "cannot read mix format";

  FakeDeviceLayer layer({system_host({with_ranges("mixed", {2, 8, 4}), no_ranges, ranges_fail, both_fail})});
  std::vector<std::pair<std::string, uint16_t>> got;
  for (const auto& info : list_output_info(layer, false)) got.emplace_back(info.name, info.channels);
  // "mixed" takes the maximum, not the first or last count. "default only" gets 6 because its
  // ranges cannot be read and the default configuration steps in. "nothing" has neither source and
  // ends at the fallback of 2.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint16_t>>{
                     {"mixed", 8}, {"none", 2}, {"default only", 6}, {"nothing", 2}}));
}

TEST(ListOutputInfo, DuplicateNamesAreAllListedAndAllMarkedDefault) {
  FakeDeviceLayer layer({system_host({fake_device("USB"), fake_device("USB", 4), fake_device("Other")}, "USB")});
  const auto list = list_output_info(layer, true);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (AudioOutputInfo{"USB", "USB", "ALSA", 2, true}));
  // The second USB keeps its own 4 channels: only the default mark is decided by name, while the
  // count is read from each device.
  EXPECT_EQ(list[1], (AudioOutputInfo{"USB", "USB", "ALSA", 4, true}));
  EXPECT_FALSE(list[2].is_default);
}

TEST(ListOutputInfo, UnreadableHostsAndDevicesAreLeftOut) {
  FakeDevice nameless = fake_device("x");
  nameless.name_error = "name unavailable";

  // An empty ids list is a valid outcome here: the listing has no error to return, so total
  // failure and absence of devices look alike.
  struct Case {
    std::string what;
    std::vector<FakeHost> hosts;
    std::vector<std::string> ids;
  } cases[] = {
      {"no hosts at all", {}, {}},
      {"hosts without devices", {driver_host({}), system_host({})}, {}},
      {"driver host cannot be opened",
       {[] {
          auto h = driver_host({fake_device("system")});
          h.open_error = "no driver";
          return h;
        }(),
        system_host({fake_device("Speakers")})},
       {"Speakers"}},
      {"system enumeration fails",
       {driver_host({fake_device("system")}),
        [] {
          auto h = system_host({fake_device("Speakers")});
          // Even the device-in-use code only drops the host from the listing; the busy advice
          // belongs to the lookup.
          h.enumerate_error = "0x8889000A";
          return h;
        }()},
       {"JACK::system"}},
      {"devices whose names cannot be read",
       {driver_host({nameless, fake_device("system")}), system_host({fake_device("Speakers"), nameless})},
       {"JACK::system", "Speakers"}},
  };
  for (const auto& c : cases) {
    // A new layer for each case keeps one case's hosts from reaching the next.
    FakeDeviceLayer layer(c.hosts);
    std::vector<std::string> ids;
    for (const auto& info : list_output_info(layer, false)) ids.push_back(info.id);
    EXPECT_EQ(ids, c.ids) << c.what;
  }
}

TEST(ListOutputInfo, NoDefaultMarkedWhenTheDefaultCannotBeNamed) {
  FakeDevice nameless = fake_device("Speakers");
  nameless.name_error = "name unavailable";
  // The third case holds two devices called Speakers. The fake picks the first as default, its
  // name cannot be read, and so the default name is unknown; the second is listed but must not be
  // marked, although its name equals the scripted default.
  for (auto hosts : {std::vector<FakeHost>{system_host({fake_device("Speakers")}, std::nullopt)},
                     std::vector<FakeHost>{system_host({fake_device("Speakers")}, "Gone")},
                     std::vector<FakeHost>{system_host({nameless, fake_device("Speakers")}, "Speakers")}}) {
    FakeDeviceLayer layer(hosts);
    for (const auto& info : list_output_info(layer, false)) EXPECT_FALSE(info.is_default) << info.id;
  }
}

TEST(FindOutputDevice, ResolvesIdsToDevices) {
  FakeDevice nameless = fake_device("Speakers");
  nameless.name_error = "name unavailable";
  FakeDeviceLayer layer({driver_host({fake_device("system", 8), fake_device("a::b", 4)}),
                         system_host({nameless, fake_device("Speakers", 6), fake_device("HDMI", 2)}, "HDMI")});

  struct Case {
    std::optional<std::string> id;
    // Holds the expected device name when channels is nonzero and the expected error text when
    // channels is 0, the value that marks a failing case.
    std::string device_or_error;
    uint16_t channels = 0;
  } cases[] = {
      {std::nullopt, "HDMI", 2},
      {"JACK::system", "system", 8},
      {"jack::system", "system", 8},
      {"JaCk::system", "system", 8},
      {"JACK::a::b", "a::b", 4},    // split at the first "::"
      {"Speakers", "Speakers", 6},  // bare names are system-host devices; unreadable names skipped
      {"alsa::HDMI", "HDMI", 2},
      {"ASIO::system", "audio backend is unavailable: ASIO"},
      {"::system", "audio backend is unavailable: "},
      {"JACK::System", "output not found: System"},  // names compare exactly
      {"JACK::", "output not found: "},
      {"system", "output not found: system"},
      {"", "output not found: "},
  };
  // The cases share one layer, as a lookup changes nothing that a later lookup depends on.
  for (const auto& c : cases) {
    auto device = find_output_device(layer, c.id);
    const std::string label = c.id.value_or("(none)");
    if (c.channels == 0) {
      ASSERT_FALSE(device.ok()) << label;
      EXPECT_EQ(device.error_text(), c.device_or_error) << label;
      continue;
    }
    ASSERT_TRUE(device.ok()) << label << ": " << device.error_text();
    EXPECT_EQ((*device)->name().value(), c.device_or_error) << label;
    // The name alone would not show which device was found. Two are scripted as Speakers, and 6
    // channels proves that the search went past the unreadable one.
    EXPECT_EQ((*device)->default_output_config()->channels, c.channels) << label;
  }
}

TEST(FindOutputDevice, Failures) {
  // Gives both hosts a working device and breaks enumeration on the chosen one, so the error can
  // only come from the host that the id selects.
  const auto enumeration_fails = [](HostRole role, std::string text) {
    auto driver = driver_host({fake_device("system")});
    auto system = system_host({fake_device("Speakers")}, "Speakers");
    (role == HostRole::Driver ? driver : system).enumerate_error = std::move(text);
    return std::vector<FakeHost>{driver, system};
  };
  struct Case {
    std::string what;
    std::vector<FakeHost> hosts;
    std::optional<std::string> id;
    std::string error;
  } cases[] = {
      {"no default device", {system_host({fake_device("Speakers")})}, std::nullopt, "no default output device"},
      {"no system host", {driver_host({fake_device("system")})}, std::nullopt, "no default output device"},
      {"device in use, hexadecimal", enumeration_fails(HostRole::System, "IAudioClient failed (0x8889000A)"),
       "Speakers", kBusy},
      {"device in use, capital hexadecimal", enumeration_fails(HostRole::System, "HRESULT 0X8889000A"), "Speakers",
       kBusy},
      {"device in use, signed decimal", enumeration_fails(HostRole::System, "error -2004287478 from endpoint"),
       "Speakers", kBusy},
      {"other enumeration failure passes unchanged", enumeration_fails(HostRole::System, "endpoint enumeration failed"),
       "Speakers", "endpoint enumeration failed"},
      {"driver host enumeration failure passes unchanged",
       enumeration_fails(HostRole::Driver, "driver said 0x8889000A"), "JACK::system", "driver said 0x8889000A"},
      {"host cannot be opened",
       {[] {
         auto h = driver_host({});
         h.open_error = "no driver";
         return h;
       }()},
       "JACK::x",
       "no driver"},
  };
  for (const auto& c : cases) {
    FakeDeviceLayer layer(c.hosts);
    auto device = find_output_device(layer, c.id);
    ASSERT_FALSE(device.ok()) << c.what;
    EXPECT_EQ(device.error_text(), c.error) << c.what;
  }
}

TEST(DeviceErrorText, OnlyTheInUseStatusIsReplaced) {
  EXPECT_EQ(device_error_text("build failed: 0x8889000a"), kBusy);
  EXPECT_EQ(device_error_text("-2004287478"), kBusy);
  // Differs from the in-use code only in its last digit, which guards against matching a mere
  // prefix.
  EXPECT_EQ(device_error_text("0x88890008 unsupported format"), "0x88890008 unsupported format");
  EXPECT_EQ(device_error_text("2004287478"), "2004287478");  // the code is negative
}

}  // namespace
}  // namespace gw::audio

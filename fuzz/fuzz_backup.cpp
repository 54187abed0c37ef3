// Feeds one file to the readers of panel settings files and configuration files and
// checks what must hold for any input: no crash, short refusals, and a file that reads
// writes back to something that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "checks.h"
#include "panel/backup.h"

namespace {

namespace panel = ::nx7::panel;

using nx7::fuzz::check;
using nx7::fuzz::refusal;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto file = panel::DecodePanelFile(text);
  refusal(file);
  if (file) {
    const std::string again = panel::EncodePanelFile(*file);
    auto back = panel::DecodePanelFile(again);
    check(back.has_value());
    check(panel::EncodePanelFile(*back) == again);
  }

  auto config = panel::ParseConfig(text);
  refusal(config);
  if (config && !config->PanelOnly) {
    refusal(panel::NormalizeModule(config->System.Module));
    refusal(panel::PanelFileOf(config->System.Panel));
    const std::string again = panel::EncodeSystemConfig(config->System);
    auto back = panel::ParseConfig(again);
    check(back.has_value() && !back->PanelOnly);
    check(panel::EncodeSystemConfig(back->System) == again);
  }

  const auto facts = panel::ReadDebugFacts(text);
  check(!facts.PresetCursor || (*facts.PresetCursor >= 0 && *facts.PresetCursor <= 6));
  return 0;
}

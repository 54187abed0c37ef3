// The install over USB: the panel's application through the session, then the module through the panel.
#include "panel/panel.h"

namespace nx7::panel {

Result<core::FlashResult> Panel::flashUSB(const core::FirmwareTarget&, bool, bool, bool, const InstallContext&) {
  return core::fail("not available yet: Flash");
}

Result<core::SaveResult> Panel::RestoreSettings() { return core::fail("not available yet: RestoreSettings"); }

}  // namespace nx7::panel

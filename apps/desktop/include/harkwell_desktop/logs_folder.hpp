#pragma once
// The body of the command "open_logs_folder": shows the log folder in the file manager.
#include "harkwell_desktop/platform/opener.hpp"

namespace harkwell_desktop {

// Creates the log folder when missing (it may have been deleted while the application runs) and
// hands it to `opener`. Throws zc_core::Error("Could not open logs folder") when the opener ended
// with a failure, and std::system_error when it could not be started (its message through err()).
void open_logs_folder(const platform::Opener& opener = platform::Opener());

}  // namespace harkwell_desktop

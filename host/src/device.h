// Which GPU a command runs on, and which kernel module it loads.
//
// Two devices: "sim", this build's simulated device (the libcuda.so in
// <zor>/../lib/simdevice), and "cuda", the system's NVIDIA driver. The GPU
// layer opens the driver by file name through the dynamic loader, trying
// "libcuda.so" first, and the loader reads LD_LIBRARY_PATH only when a
// process starts. So the device is chosen by the loader path the process
// started with: prepare_device_loader_path restarts zor once, with the
// same arguments, when the path does not fit the device.
//
// Kernel modules come in two forms: CPU shared objects (.so) for the
// simulated device, PTX text (.ptx) for the NVIDIA driver.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace zor::host {

enum class Device { kSim, kCuda };

// "sim" or "cuda"; the error names --device.
gantry::Result<Device, std::string> parse_device(std::string_view text);
const char* device_name(Device device);

// <directory of this executable>/../lib/simdevice.
std::string simdevice_dir();

// The LD_LIBRARY_PATH a process for `device` needs, given the one it has
// (null: unset), or none when it already fits. sim: `simdir` must be the
// first entry (it is put in front); cuda: `simdir` must not be an entry
// at all (every entry naming it is taken out; "" means unset it).
// Entries are compared as paths, after resolving links.
std::optional<std::string> loader_path_for(Device device, const char* current, const std::string& simdir);

// Called once at start, before anything opens the driver. Returns when
// the process already has the loader path `device` needs; otherwise
// re-executes this program with `argv` and the fitting path (and does not
// return). Errors: the simulated device is not installed, the restart
// failed, or the path still did not fit after one restart.
gantry::Result<void, std::string> prepare_device_loader_path(Device device, char** argv);

// Forgets the restart marker of prepare_device_loader_path (call at the
// start of main, so that it does not reach processes zor starts).
void take_restart_marker();

// The module a run loads: `override` when given; else the plug-in's own,
// "<plug-in path without .so>.kernels.so" (sim) or ".kernels.ptx" (cuda),
// when that file exists; else the default module in the device's form
// (`default_module` names the .so; for cuda its .so ending becomes .ptx).
std::string choose_module_path(Device device, std::string_view plugin_path, const std::optional<std::string>& override,
                               const std::string& default_module);
// The default module in the device's form (as above, without a plug-in).
std::string default_module_for(Device device, const std::string& default_module);

}  // namespace zor::host

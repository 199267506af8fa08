#pragma once
// The display implementation: GLFW windows drawn with Dear ImGui over OpenGL 2.1, the tray
// icon over Xlib. The only code that touches ImGui, GLFW, OpenGL and Xlib.
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/toolkit/window.h"

namespace orvane::toolkit {

// Fails when no display can be opened ("cannot open display: …").
Result<std::unique_ptr<App>> NewApp(const std::string& id);

}  // namespace orvane::toolkit

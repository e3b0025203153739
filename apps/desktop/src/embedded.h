// The tables embedded at build time: the page (ui) and the window icons.
#pragma once

#include <ossilan/webapp/assets.h>

namespace ossilan::webapp {
AssetTable embedded_page();
AssetTable embedded_icons();
}  // namespace ossilan::webapp

namespace ossilan::desktop {
inline webapp::AssetTable page_assets() { return webapp::embedded_page(); }
inline webapp::AssetTable window_icons() { return webapp::embedded_icons(); }
}  // namespace ossilan::desktop

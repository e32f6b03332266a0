#pragma once
// The window front ends' pure rules: progress texts and values, failure texts, the folder advice
// for a chosen install folder, the carousel image for an index, and a safe single path segment
// made from outside input (an app id) before it names a file or folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "global_config.h"

namespace window_text {

inline constexpr uint32_t kFailureColor = 0xFFFF0055;
inline constexpr std::string_view kEngineBrand = "ZanthemPindora";
inline constexpr std::string_view kStartingBoxText = "正在启动虚拟化组件，请稍后...";

// The display name of a component type; a status without a type counts as type 1, a type the
// table does not know as "Other".
std::string ComponentDisplayName(std::optional<int32_t> type);

std::string DownloadingText(double percent, std::string_view name);
std::string InstallingText(std::string_view name);
// The main window's failure text: the network text for error codes 1, 2 and 6, else the retry text.
std::string EngineFailureText(int32_t error_code);

// Engine state 3: the status percent (0 when absent) times the weight.
double EngineDownloadPercent(std::optional<double> percent, double weight);
// "app_downloading": progress is the decimal text of a fraction 0 to 1; the weight's share is done.
// Empty when the text is not a whole decimal number or lies outside [0, 1].
std::optional<double> AppDownloadPercent(std::string_view progress, double weight);

// Keeps [A-Za-z0-9._-] and maps every other byte to '_'; "", "." and ".." become fallback.
std::string SafePathSegment(std::string_view text, std::string_view fallback = "Kestrio");

// What a chosen install folder on drive `drive` leads to.
struct FolderAdvice {
  bool take_path = false;
  std::string card;  // the advice box's card id; empty when no box is shown
  std::string text;
};
inline constexpr std::string_view kFolderAdviceTitle = "安装建议";
FolderAdvice JudgeFolder(char16_t drive, bool usb, bool ntfs_like, char16_t ssd_install_drive,
                         const std::vector<char16_t>& ssd_drives);

// The background for carousel index i (taken modulo 4): the downloaded file when i has an image
// and every image is ready, else the skin's own "img/carousel_{i}.png".
std::string CarouselImageFor(int index, const std::vector<CarouselImage>& images);

}  // namespace window_text

/*
 * Turns install state into what a window shows: progress and failure texts, percentages, folder
 * advice, carousel image paths and path segments. Each function works from its arguments and fixed
 * tables alone, so there is no shared state and no order of calls. The two percent functions fit
 * together when given the same weight: the engine fills the first part of one bar and the app
 * download continues from there.
 */
#include "wrapper/window_texts.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "common/utils/text.h"
#include <algorithm>

namespace window_text {

std::string ComponentDisplayName(std::optional<int32_t> type) {
  static constexpr std::string_view kNames[] = {"Other",        "Pindora组件",      "虚拟化组件", "Android子系统",
                                                "Murmex小程序组件", "云游戏组件", "Nubi小程序组件"};
  const int32_t t = type.value_or(1);
  // The range test must come before the index. The table has 7 names, so -1 and 7 both give
  // "Other".
  if (t < 0 || t >= static_cast<int32_t>(std::size(kNames))) return std::string(kNames[0]);
  return std::string(kNames[t]);
}

std::string DownloadingText(double percent, std::string_view name) {
  return fmt::format("{:.2f}% 正在下载{}，请稍后...", percent, name);
}

std::string InstallingText(std::string_view name) { return fmt::format("正在安装{}，请稍后...", name); }

std::string EngineFailureText(int32_t error_code) {
  if (error_code == 1 || error_code == 2 || error_code == 6) return "网络下载失败，请检查网络后重新安装";
  return "安装失败，请重试";
}

double EngineDownloadPercent(std::optional<double> percent, double weight) {
  return percent.value_or(0.0) * weight;
}

std::optional<double> AppDownloadPercent(std::string_view progress, double weight) {
  double p = 0;
  const char* end = progress.data() + progress.size();
  // from_chars ignores the locale and stops at the first character it cannot use, so "0.5x" and
  // "1e-1" fail the ptr != end test. It does accept "nan" and "inf", hence isfinite.
  auto [ptr, ec] = std::from_chars(progress.data(), end, p, std::chars_format::fixed);
  if (progress.empty() || ec != std::errc() || ptr != end || !std::isfinite(p) || p < 0.0 || p > 1.0) {
    return std::nullopt;
  }
  // With weight 0.3 and p 0.5 this is 35 + 30 = 65; p 0 gives 30 and p 1 gives 100.
  return p * (1.0 - weight) * 100.0 + weight * 100.0;
}

std::string SafePathSegment(std::string_view text, std::string_view fallback) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    out.push_back(keep ? c : '_');
  }
  // Tested after the mapping, because dots are kept: "../x" becomes ".._x" and passes, while a
  // bare ".." would still name the parent folder. The fallback is returned unfiltered.
  if (out.empty() || out == "." || out == "..") return std::string(fallback);
  return out;
}

FolderAdvice JudgeFolder(char16_t drive, bool usb, bool ntfs_like, char16_t ssd_install_drive,
                         const std::vector<char16_t>& ssd_drives) {
  const std::string letter = utils::WideToUtf8(std::u16string(1, drive));
  FolderAdvice advice;
  if (usb || !ntfs_like) {
    advice.card = "removeable_tip_card";
    advice.text = fmt::format(
        "该目录所在的{}盘是移动硬盘或者不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）",
        letter);
    return advice;
  }
  advice.take_path = true;
  const bool on_ssd = std::find(ssd_drives.begin(), ssd_drives.end(), drive) != ssd_drives.end();
  // Zero means there is no solid-state drive to suggest. This card is advice only: take_path stays
  // true.
  if (ssd_install_drive != 0 && drive != ssd_install_drive && !on_ssd) {
    advice.card = "install_ssd_tip_card";
    advice.text = fmt::format(
        "该目录位于机械硬盘{}盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘{}盘，以获得更流畅的体验", letter,
        utils::WideToUtf8(std::u16string(1, ssd_install_drive)));
  }
  return advice;
}

std::string CarouselImageFor(int index, const std::vector<CarouselImage>& images) {
  // The remainder of a negative int is negative in C++, so 4 is added: -1 gives 3, 5 gives 1.
  const int i = ((index % 4) + 4) % 4;
  // Starts false for an empty list, which the loop would otherwise leave as ready.
  bool all_ready = !images.empty();
  for (const auto& image : images) all_ready = all_ready && image.ready;
  if (all_ready && i < static_cast<int>(images.size())) return utils::WideToUtf8(images[i].local_path);
  return fmt::format("img/carousel_{}.png", i);
}

}  // namespace window_text

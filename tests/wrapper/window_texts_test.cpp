// The window front ends' texts and rules: progress with the weights, failure texts, the folder
// advice table, the carousel fallback and the safe path segment.

#include <gtest/gtest.h>

#include "wrapper/window_texts.h"

namespace {

using namespace window_text;

// Checks the window_text functions by calling them with fixed input and comparing the exact texts,
// numbers and choices they return. The tests share no state and need no setup, so they can run in
// any order. The expected strings are the ones users see, so a change of wording has to be made
// here too.
TEST(WindowTexts, ProgressWithWeights) {
  // Weight 0.18 (an app hand-over follows): the engine's half shows 9.00; the app at 0.5 shows 59.
  EXPECT_EQ(DownloadingText(EngineDownloadPercent(50.0, 0.18), ComponentDisplayName(1)),
            "9.00% 正在下载Pindora组件，请稍后...");
  EXPECT_EQ(DownloadingText(EngineDownloadPercent(std::nullopt, 1.0), ComponentDisplayName(std::nullopt)),
            "0.00% 正在下载Pindora组件，请稍后...");
  // The engine's weight is the starting point and the app fills the rest: 18 + 0.5 * 82 = 59. With
  // weight 0.6 the app therefore runs from 60 to 100.
  EXPECT_DOUBLE_EQ(*AppDownloadPercent("0.5", 0.18), 59.0);
  EXPECT_DOUBLE_EQ(*AppDownloadPercent("1", 0.6), 100.0);
  EXPECT_DOUBLE_EQ(*AppDownloadPercent("0", 0.6), 60.0);
  // The whole text must be a finite number from 0 to 1; trailing characters, as in "0.5x", also
  // make it invalid.
  for (const char* bad : {"abc", "1.5", "-0.1", "", "0.5x", "nan", "inf"}) {
    EXPECT_FALSE(AppDownloadPercent(bad, 0.18)) << bad;
  }
  EXPECT_EQ(InstallingText("Murmex小程序组件"), "正在安装Murmex小程序组件，请稍后...");
}

TEST(WindowTexts, ComponentNamesAndFailures) {
  // Types 1 to 6 have names and numbers outside them give "Other", but a missing type falls back
  // to the name of type 1.
  const std::pair<std::optional<int32_t>, const char*> names[] = {
      {0, "Other"}, {1, "Pindora组件"}, {2, "虚拟化组件"}, {3, "Android子系统"}, {4, "Murmex小程序组件"},
      {5, "云游戏组件"}, {6, "Nubi小程序组件"}, {7, "Other"}, {-1, "Other"}, {std::nullopt, "Pindora组件"}};
  for (const auto& [type, name] : names) EXPECT_EQ(ComponentDisplayName(type), name);
  for (int code : {1, 2, 6}) EXPECT_EQ(EngineFailureText(code), "网络下载失败，请检查网络后重新安装");
  for (int code : {0, 3, 7, 102}) EXPECT_EQ(EngineFailureText(code), "安装失败，请重试");
}

TEST(WindowTexts, FolderAdvice) {
  struct Case {
    char16_t drive;
    bool usb, ntfs;
    char16_t ssd;
    std::vector<char16_t> ssd_list;
    bool take;
    const char* card;
  };
  // A USB or non-NTFS drive is refused. A drive missing from the SSD list is accepted but gets a
  // tip when an SSD is known; an ssd of 0 stands for none, so no tip follows.
  const Case cases[] = {
      {u'E', true, true, 0, {}, false, "removeable_tip_card"},
      {u'E', false, false, 0, {}, false, "removeable_tip_card"},
      {u'D', false, true, 0, {}, true, ""},
      {u'D', false, true, u'C', {u'C'}, true, "install_ssd_tip_card"},
      {u'C', false, true, u'C', {u'C'}, true, ""},
      {u'D', false, true, u'C', {u'C', u'D'}, true, ""},
  };
  for (const auto& c : cases) {
    const FolderAdvice a = JudgeFolder(c.drive, c.usb, c.ntfs, c.ssd, c.ssd_list);
    EXPECT_EQ(a.take_path, c.take) << static_cast<char>(c.drive);
    EXPECT_EQ(a.card, c.card) << static_cast<char>(c.drive);
  }
  EXPECT_EQ(JudgeFolder(u'E', true, true, 0, {}).text,
            "该目录所在的E盘是移动硬盘或者不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS "
            "格式且为本地硬盘）");
  EXPECT_EQ(JudgeFolder(u'D', false, true, u'C', {}).text,
            "该目录位于机械硬盘D盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘C盘，以获得更流畅的体验");
}

TEST(WindowTexts, Carousel) {
  std::vector<CarouselImage> two = {{true, "u0", u"/r/carousel_0.png"}, {true, "u1", u"/r/carousel_1.png"}};
  EXPECT_EQ(CarouselImageFor(0, two), "/r/carousel_0.png");
  // Indexes wrap at four slots, not at the list's size: 5 becomes 1, while 2 stays 2 and, having
  // no download, uses the skin's image.
  EXPECT_EQ(CarouselImageFor(5, two), "/r/carousel_1.png");
  EXPECT_EQ(CarouselImageFor(2, two), "img/carousel_2.png");
  EXPECT_EQ(CarouselImageFor(3, two), "img/carousel_3.png");
  two[1].ready = false;  // one failed download: the skin's images everywhere
  for (int i = 0; i < 4; ++i) EXPECT_EQ(CarouselImageFor(i, two), "img/carousel_" + std::to_string(i) + ".png");
  EXPECT_EQ(CarouselImageFor(1, {}), "img/carousel_1.png");
}

TEST(WindowTexts, SafePathSegment) {
  // Replacement works byte by byte, so two characters of three UTF-8 bytes each become six
  // underscores. Dots are kept, but a name that is empty, "." or ".." is replaced as a whole.
  const std::pair<const char*, const char*> cases[] = {
      {"com.example.game", "com.example.game"}, {"", "Kestrio"},        {".", "Kestrio"},
      {"..", "Kestrio"},                         {"../../..", ".._.._.."}, {"a/b\\c", "a_b_c"},
      {"x&y=1 z", "x_y_1_z"},                    {"名字", "______"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(SafePathSegment(in), out) << in;
}

}  // namespace

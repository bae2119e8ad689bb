#include <gtest/gtest.h>

#include <QEvent>

#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/textures.h"
#include "tests/support/qt_app.h"

using namespace engine;

// Delegates that remove themselves or others while the engine offers them an event.
TEST(Engine, DelegatesMayUnregisterWhileAnEventIsOffered) {
  testing_support::qtApp();
  Engine engine(Project::FromDataFolder("/nonexistent"));
  std::vector<std::string> calls;
  int first = 0;
  int second = 0;
  // Long enough to live on the heap: destroyed too early, it would read as garbage.
  const std::string tag(64, 'a');
  first = engine.AddTopLevelDelegate([&, tag](QObject*, QEvent*) -> std::optional<bool> {
    engine.RemoveTopLevelDelegate(first);  // itself: its captures must outlive this call
    engine.RemoveTopLevelDelegate(second);
    calls.push_back("first " + tag);
    engine.AddTopLevelDelegate([&](QObject*, QEvent*) -> std::optional<bool> {
      calls.push_back("added");
      return std::nullopt;
    });
    return std::nullopt;
  });
  second = engine.AddTopLevelDelegate([&](QObject*, QEvent*) -> std::optional<bool> {
    calls.push_back("second");
    return true;
  });
  engine.AddTopLevelDelegate([&](QObject*, QEvent*) -> std::optional<bool> {
    calls.push_back("third");
    return std::nullopt;
  });

  QEvent event(QEvent::User);
  EXPECT_EQ(engine.HandleTopLevelEvent(nullptr, &event), std::nullopt);
  EXPECT_EQ(calls, (std::vector<std::string>{"first " + tag, "third"}));
  calls.clear();
  EXPECT_EQ(engine.HandleTopLevelEvent(nullptr, &event), std::nullopt);
  EXPECT_EQ(calls, (std::vector<std::string>{"third", "added"}));
}

// A pixel callback that registers and unregisters textures, its own included, while the view
// copies its pixels; the unregister callback waits for that copy to end.
TEST(Textures, CallbacksMayChangeTheRegistrarWhileCopying) {
  TextureRegistrar textures;
  const std::vector<uint8_t> pixels{1, 2, 3, 4, 5, 6, 7, 8};
  PixelBuffer buffer{pixels.data(), 2, 1};
  int64_t self = -1;
  int64_t added = -1;
  bool gone = false;
  bool goneDuringCopy = true;
  self = textures.RegisterTexture([&](size_t, size_t) -> const PixelBuffer* {
    added = textures.RegisterTexture([&](size_t, size_t) { return &buffer; });
    textures.UnregisterTexture(self, [&] { gone = true; });
    goneDuringCopy = gone;
    return &buffer;
  });
  ASSERT_GT(self, 0);

  std::vector<uint8_t> out;
  size_t w = 0;
  size_t h = 0;
  ASSERT_TRUE(textures.CopyPixels(self, 2, 1, &out, &w, &h));
  EXPECT_EQ(out, pixels);
  EXPECT_EQ(w, 2u);
  EXPECT_EQ(h, 1u);
  EXPECT_FALSE(goneDuringCopy) << "unregistered while its copy still ran";
  EXPECT_TRUE(gone);
  EXPECT_FALSE(textures.CopyPixels(self, 2, 1, &out, &w, &h));
  EXPECT_FALSE(textures.MarkTextureFrameAvailable(self));
  EXPECT_TRUE(textures.MarkTextureFrameAvailable(added));
  EXPECT_EQ(textures.FramesAvailable(added), 1u);
  bool unknownGone = false;
  textures.UnregisterTexture(12345, [&] { unknownGone = true; });
  EXPECT_TRUE(unknownGone);
}

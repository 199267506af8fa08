/*
 * Tests the toolkit without a display: layout containers, canvas text measuring and UTF-8
 * cleaning, the default theme, widgets, dialogs and the headless window and app. Most expected
 * sizes are built from kPad and from the built-in text estimate, so they hold only while the
 * default theme is current and no text measurer is set. Several tests change process-wide state
 * (the refresh hook, the text measurer, the current theme and variant) and put it back before they
 * end, so later tests still see the defaults. Dialog tests follow each dialog through its window's
 * list, and headless tests drive the app's UI queue by hand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/toolkit/canvas.h"
#include "internal/toolkit/headless.h"
#include "internal/toolkit/layout.h"
#include "internal/toolkit/theme.h"
#include "internal/toolkit/widget.h"
#include "internal/toolkit/window.h"

namespace orvane::toolkit {
namespace {

// Every expected layout number below is derived from this value; CurrentThemeSetAndReset checks
// that the default theme really answers it and briefly swaps in a theme with padding 10.
constexpr float kPad = 6;  // the default theme's padding

// The rectangle asks for exactly w by h, so the containers' arithmetic can be checked against
// plain numbers.
std::shared_ptr<Rectangle> Rect(float w, float h) {
  auto r = std::make_shared<Rectangle>();
  r->SetMinSize({w, h});
  return r;
}

struct Placed {
  Position pos;
  Size size;
};

// ASSERT rather than EXPECT on the count, so the loop never indexes past either vector;
// SCOPED_TRACE names the failing object's index.
void ExpectPlaced(const std::vector<ObjectPtr>& objects, const std::vector<Placed>& want) {
  ASSERT_EQ(objects.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(objects[i]->GetPosition(), want[i].pos);
    EXPECT_EQ(objects[i]->GetSize(), want[i].size);
  }
}

// Min width is the widest visible child (30); min height adds the visible heights and one pad
// between each neighbouring pair: 20+5+10+2*6 = 47. The hidden child gets neither space nor a pad,
// so c lands at 20+5+2*6 = 37.
TEST(Layout, VBoxStacksAtMinHeightFullWidth) {
  auto a = Rect(10, 20), b = Rect(30, 5), hidden = Rect(99, 99), c = Rect(5, 10);
  hidden->Hide();
  auto box = NewVBox({a, b, hidden, c});
  EXPECT_EQ(box->MinSize(), (Size{30, 20 + 5 + 10 + 2 * kPad}));
  box->Resize({100, 200});
  ExpectPlaced({a, b, c},
               {{{0, 0}, {100, 20}}, {{0, 20 + kPad}, {100, 5}}, {{0, 25 + 2 * kPad}, {100, 10}}});
  // A hidden child is skipped by Resize as well, so it keeps the default empty size.
  EXPECT_EQ(hidden->GetSize(), (Size{}));  // never laid out
}

// Width 10+30+6 = 46, height the tallest child (20); on Resize each child keeps its min width and
// stretches to the full 50 high, b starting at 10+6 = 16.
TEST(Layout, HBoxLinesUpAtMinWidthFullHeight) {
  auto a = Rect(10, 20), b = Rect(30, 5);
  auto box = NewHBox({a, b});
  EXPECT_EQ(box->MinSize(), (Size{40 + kPad, 20}));
  box->Resize({200, 50});
  ExpectPlaced({a, b}, {{{0, 0}, {10, 50}}, {{10 + kPad, 0}, {30, 50}}});
}

// No children, or only hidden ones, give a zero min size with no stray pad, for every container
// kind including the grid.
TEST(Layout, EmptyAndAllHiddenBoxesTakeNoSpace) {
  auto h = Rect(10, 10);
  h->Hide();
  for (const auto& box : {NewVBox(), NewHBox(), NewVBox({h}), NewHBox({h}), NewGrid(3, {h})}) {
    EXPECT_EQ(box->MinSize(), (Size{}));
  }
}

// The hidden item takes no cell, so a, b and c fill the two columns row by row. Each cell is the
// largest min width (20) by the largest min height (30): 2*20+6 = 46 by 2*30+6 = 66. Resizing to
// 106 by 86 leaves 50 by 40 a cell.
TEST(Layout, GridEqualCellsRowByRow) {
  auto a = Rect(10, 10), b = Rect(20, 5), c = Rect(5, 30), hidden = Rect(500, 500);
  hidden->Hide();
  auto grid = NewGrid(2, {a, hidden, b, c});
  // Two columns, two rows, each cell the largest minimum.
  EXPECT_EQ(grid->MinSize(), (Size{2 * 20 + kPad, 2 * 30 + kPad}));
  grid->Resize({2 * 50 + kPad, 2 * 40 + kPad});
  ExpectPlaced({a, b, c},
               {{{0, 0}, {50, 40}}, {{50 + kPad, 0}, {50, 40}}, {{0, 40 + kPad}, {50, 40}}});
}

// A column count of 0 is treated as one column: a above b, 10 wide and 10+10+6 = 26 high.
TEST(Layout, GridOfOneColumnAtLeast) {
  auto a = Rect(10, 10), b = Rect(10, 10);
  auto grid = NewGrid(0, {a, b});
  EXPECT_EQ(grid->MinSize(), (Size{10, 20 + kPad}));
}

// Width is left + centre + right with two pads, 15+30+25+12 = 82, which exceeds the top's 50;
// height likewise 10+40+20+12 = 82. At 300 by 200 the middle band is 200-10-20-12 = 158 high,
// bottom starts at 180, right at 300-25 = 275, and the centre gets 300-15-25-12 = 248.
TEST(Layout, BorderEdgesAndCentre) {
  auto top = Rect(50, 10), bottom = Rect(40, 20), left = Rect(15, 30), right = Rect(25, 5);
  auto centre = Rect(30, 40);
  auto border = NewBorder(top, bottom, left, right, {centre});
  EXPECT_EQ(border->Objects().size(), 5u);
  EXPECT_EQ(border->MinSize(), (Size{15 + 30 + 25 + 2 * kPad, 10 + 40 + 20 + 2 * kPad}));
  border->Resize({300, 200});
  float middleH = 200 - 10 - 20 - 2 * kPad;
  ExpectPlaced({top, bottom, left, right, centre},
               {{{0, 0}, {300, 10}},
                {{0, 180}, {300, 20}},
                {{0, 10 + kPad}, {15, middleH}},
                {{275, 10 + kPad}, {25, middleH}},
                {{15 + kPad, 10 + kPad}, {300 - 15 - 25 - 2 * kPad, middleH}}});
}

// A null edge and a hidden edge both take no space and no pad: width is max(top 50, centre 30),
// height 10+40+6 = 56, and the centre spans the full 100 wide and 100-10-6 = 84 high.
TEST(Layout, BorderWithMissingAndHiddenEdges) {
  auto top = Rect(50, 10), left = Rect(15, 30), centre = Rect(30, 40);
  left->Hide();
  auto border = NewBorder(top, nullptr, left, nullptr, {centre});
  EXPECT_EQ(border->MinSize(), (Size{50, 10 + 40 + kPad}));
  border->Resize({100, 100});
  ExpectPlaced({top, centre}, {{{0, 0}, {100, 10}}, {{0, 10 + kPad}, {100, 90 - kPad}}});
}

// A stack's min is the per-axis largest child (30 by 40) and every child is laid over the whole
// area at the origin.
TEST(Layout, StackAndPadded) {
  auto a = Rect(10, 40), b = Rect(30, 20);
  auto stack = NewStack({a, b});
  EXPECT_EQ(stack->MinSize(), (Size{30, 40}));
  stack->Resize({100, 80});
  ExpectPlaced({a, b}, {{{0, 0}, {100, 80}}, {{0, 0}, {100, 80}}});

  auto c = Rect(10, 40), d = Rect(30, 20);
  // Padded adds kPad on each side: 30+12 by 40+12, children inset at (6, 6) with 88 by 68.
  auto padded = NewPadded({c, d});
  EXPECT_EQ(padded->MinSize(), (Size{30 + 2 * kPad, 40 + 2 * kPad}));
  padded->Resize({100, 80});
  ExpectPlaced({c, d}, {{{kPad, kPad}, {100 - 2 * kPad, 80 - 2 * kPad}},
                        {{kPad, kPad}, {100 - 2 * kPad, 80 - 2 * kPad}}});
}

// The inner HBox needs 10+10+6 = 26 by 20; the outer VBox takes max(26, 5) by 20+5+6 = 31.
TEST(Layout, NestedContainersMinSize) {
  auto inner = NewHBox({Rect(10, 10), Rect(10, 20)});
  auto outer = NewVBox({inner, Rect(5, 5)});
  EXPECT_EQ(outer->MinSize(), (Size{20 + kPad, 20 + 5 + kPad}));
}

// Add and Remove lay the box out again at its current 50 by 100, so b moves at once: below a at
// 10+6, then to the top when a goes.
TEST(Container, AddRemoveAndRefreshLayOutAgain) {
  auto a = Rect(10, 10);
  auto box = NewVBox({a});
  box->Resize({50, 100});
  auto b = Rect(10, 10);
  box->Add(b);
  EXPECT_EQ(b->GetPosition(), (Position{0, 10 + kPad}));
  EXPECT_EQ(b->GetSize(), (Size{50, 10}));
  box->Remove(a);
  EXPECT_EQ(b->GetPosition(), (Position{0, 0}));
  a->Hide();
  // A changed min size is applied only by the Refresh that follows, which also raises RefreshCount
  // by one and stretches b to 50 by 30.
  b->SetMinSize({10, 30});
  int before = box->RefreshCount();
  box->Refresh();
  EXPECT_EQ(box->RefreshCount(), before + 1);
  EXPECT_EQ(b->GetSize(), (Size{50, 30}));
  box->RemoveAll();
  EXPECT_TRUE(box->Objects().empty());
}

// The hook runs on each Refresh while set; clearing it with nullptr stops the calls but
// RefreshCount still counts all three. It is cleared here so later tests do not call into this
// frame.
TEST(Canvas, RefreshHookCalled) {
  int calls = 0;
  SetRefreshHook([&] { ++calls; });
  auto r = Rect(1, 1);
  r->Refresh();
  r->Refresh();
  SetRefreshHook(nullptr);
  r->Refresh();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r->RefreshCount(), 3);
}

TEST(Canvas, MeasureTextEstimateAndMeasurer) {
  EXPECT_EQ(MeasureText("abcd", 10, {}), (Size{24, 12}));
  EXPECT_EQ(MeasureText("ş", 10, {}), (Size{6, 12}));  // one character, two bytes
  EXPECT_EQ(MeasureText("ab\nabcd\n", 10, {}), (Size{24, 36}));
  EXPECT_EQ(MeasureText("", 10, {}), (Size{0, 12}));
  // A measurer set here replaces the estimate for MeasureText and for Text.MinSize, which asks at
  // the theme's size 14: "ab" gives 2*14 by 14. It is reset afterwards because later tests expect
  // the estimate.
  SetTextMeasurer([](const std::string& t, float s, TextStyle) {
    return Size{static_cast<float>(t.size()) * s, s};
  });
  EXPECT_EQ(MeasureText("abc", 2, {}), (Size{6, 2}));
  Text text;
  text.Content = "ab";
  EXPECT_EQ(text.MinSize(), (Size{28, 14}));  // the theme's text size
  SetTextMeasurer(nullptr);
}

struct Utf8Case {
  const char* name;
  std::string in;
  std::string want;
};

// r is what each rejected byte or cut-off sequence is replaced with. A valid but cut sequence
// becomes one r; stray continuations, overlong forms, surrogates, values beyond the top code point
// and bytes that never lead give one r per byte; an ASCII byte after a bad lead is kept.
TEST(Canvas, SanitizeUtf8) {
  const std::string r = "\xef\xbf\xbd";
  const Utf8Case cases[] = {
      {"ascii", "Kart 1", "Kart 1"},
      {"valid Turkish", "Şifre doğru mu? ığüşöç", "Şifre doğru mu? ığüşöç"},
      {"valid marks", "✓ ★ ⚠ 😀", "✓ ★ ⚠ 😀"},
      {"empty", "", ""},
      {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"ş cut after first byte", "Kay\xc5", "Kay" + r},
      {"ş cut inside text", "a\xc5z", "a" + r + "z"},
      {"three-byte cut", "\xe2\x9c", r},
      {"four-byte cut", "x\xf0\x9f\x98", "x" + r},
      {"stray continuation",
       "a\x80\xbf"
       "b",
       "a" + r + r + "b"},
      {"overlong two-byte", "\xc0\xaf", r + r},
      {"overlong three-byte", "\xe0\x80\xaf", r + r + r},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", r + r + r + r},
      {"surrogate", "\xed\xa0\x80", r + r + r},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"lead F5", "\xf5\x80", r + r},
      {"byte FF", "\xff", r},
      {"lead then ascii", "\xe2(", r + "("},
      {"highest", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeUtf8(c.in), c.want) << c.name;
  }
}

// Every well-known colour must be visible in both variants and premultiplied, the two backgrounds
// must differ, and unknown names answer zero values: an all-zero colour, size 0 and an empty
// glyph.
TEST(Theme, DefaultAnswersWellKnownNames) {
  const auto& t = DefaultTheme();
  for (const char* name : {"background",     "foreground",      "button",
                           "primary",        "focus",           "hover",
                           "pressed",        "selection",       "disabled",
                           "disabledButton", "error",           "success",
                           "warning",        "shadow",          "scrollBar",
                           "separator",      "inputBorder",     "placeholder",
                           "menuBackground", "inputBackground", "overlayBackground",
                           "hyperlink"}) {
    for (auto v : {ThemeVariant::kDark, ThemeVariant::kLight}) {
      auto c = t.Color(name, v);
      EXPECT_NE(c.a, 0) << name;
      // Premultiplied: no component above alpha.
      EXPECT_LE(std::max({c.r, c.g, c.b}), c.a) << name;
    }
  }
  EXPECT_NE(t.Color("background", ThemeVariant::kDark),
            t.Color("background", ThemeVariant::kLight));
  EXPECT_EQ(t.Color("noSuchColour", ThemeVariant::kDark), (Color{}));

  for (const char* name : {"text", "headingText", "subHeadingText", "helperText", "padding",
                           "iconInline", "inputBorder", "inputRadius", "selectionRadius",
                           "scrollBar", "scrollBarSmall", "separator"}) {
    EXPECT_GT(t.Size(name), 0) << name;
  }
  EXPECT_EQ(t.Size("text"), 14);
  EXPECT_EQ(t.Size("padding"), kPad);
  EXPECT_EQ(t.Size("noSuchSize"), 0);

  const std::pair<const char*, const char*> icons[] = {
      {"settings", "⚙"},
      {"viewRefresh", "↻"},
      {"documentCreate", "✎"},
      {"confirm", "✓"},
      {"checkButtonChecked", "☑"},
      {"checkButton", "☐"},
      {"cancel", "✗"},
      {"info", "ℹ"},
      {"error", "⊗"},
      {"warning", "⚠"},
      {"card", "▭"},
  };
  // Icon echoes the requested name alongside its glyph.
  for (const auto& [name, glyph] : icons) {
    EXPECT_EQ(t.Icon(name).glyph, glyph) << name;
    EXPECT_EQ(t.Icon(name).name, name);
  }
  EXPECT_EQ(t.Icon("noSuchIcon").glyph, "");

  const std::string dir = "/usr/share/fonts/truetype/dejavu/";
  EXPECT_EQ(t.Font({}).path, dir + "DejaVuSans.ttf");
  EXPECT_EQ(t.Font({.bold = true}).path, dir + "DejaVuSans-Bold.ttf");
  EXPECT_EQ(t.Font({.monospace = true}).path, dir + "DejaVuSansMono.ttf");
  // There is no italic file: an italic request falls back to the regular font.
  EXPECT_EQ(t.Font({.italic = true}).path, dir + "DejaVuSans.ttf");
}

// Answers padding with 10 and hands every other question to the default theme.
class BigTextTheme : public Theme {
 public:
  toolkit::Color Color(std::string_view n, ThemeVariant v) const override {
    return DefaultTheme().Color(n, v);
  }
  FontResource Font(TextStyle s) const override { return DefaultTheme().Font(s); }
  IconResource Icon(std::string_view n) const override { return DefaultTheme().Icon(n); }
  float Size(std::string_view n) const override {
    return n == "padding" ? 10 : DefaultTheme().Size(n);
  }
};

// The test starts from the defaults and restores them at its end, since later tests depend on
// padding 6 and the dark variant.
TEST(Theme, CurrentThemeSetAndReset) {
  EXPECT_EQ(&CurrentTheme(), &DefaultTheme());
  EXPECT_EQ(CurrentVariant(), ThemeVariant::kDark);
  HeadlessApp app;
  app.SetTheme(std::make_shared<BigTextTheme>());
  EXPECT_EQ(CurrentTheme().Size("padding"), 10);
  // Layouts follow the theme in use.
  EXPECT_EQ(NewVBox({Rect(1, 1), Rect(1, 1)})->MinSize(), (Size{1, 12}));
  SetCurrentVariant(ThemeVariant::kLight);
  EXPECT_EQ(CurrentVariant(), ThemeVariant::kLight);
  SetCurrentVariant(ThemeVariant::kDark);
  SetCurrentTheme(nullptr);
  EXPECT_EQ(&CurrentTheme(), &DefaultTheme());
}

// Of the four taps only the first (enabled, shown) and the last (after Show) run the action,
// giving 2.
TEST(Widget, ButtonTapsOnlyWhenEnabledAndVisible) {
  int taps = 0;
  auto b = NewButton("Go", [&] { ++taps; });
  b->Tap();
  b->Disable();
  b->Tap();
  EXPECT_TRUE(b->Disabled());
  b->Enable();
  b->Hide();
  b->Tap();
  b->Show();
  b->Tap();
  EXPECT_EQ(taps, 2);
  NewButton("none", nullptr)->Tap();  // no action: nothing happens
}

// With the estimate, "Go" at 14 is 16.8 by 16.8. The icon adds 20 wide and half a pad of gap
// before the text, and the height becomes max(16.8, 20) + 12 = 32.
TEST(Widget, ButtonMinSizeWithIcon) {
  auto text = MeasureText("Go", 14, {});
  auto plain = NewButton("Go", nullptr);
  EXPECT_EQ(plain->MinSize(), (Size{text.width + 2 * kPad, text.height + 2 * kPad}));
  auto icon = NewButtonWithIcon("Go", DefaultTheme().Icon("confirm"), nullptr);
  EXPECT_EQ(icon->MinSize(),
            (Size{text.width + 20 + kPad / 2 + 2 * kPad, std::max(text.height, 20.f) + 2 * kPad}));
  auto iconOnly = NewButtonWithIcon("", DefaultTheme().Icon("settings"), nullptr);
  // With no text the half-pad gap is left out: 20 + 2*6.
  EXPECT_EQ(iconOnly->MinSize().width, 20 + 2 * kPad);
}

TEST(Widget, MinSizes) {
  auto label = NewLabel("abc");
  auto m = MeasureText("abc", 14, {});
  // A label adds one kPad in all to each axis, not one per side.
  EXPECT_EQ(label->MinSize(), (Size{m.width + kPad, m.height + kPad}));
  auto heading = NewLabelWithStyle("abc", TextAlign::kCenter, {.bold = true});
  EXPECT_EQ(heading->Alignment, TextAlign::kCenter);
  EXPECT_TRUE(heading->Style.bold);
  EXPECT_EQ(NewSeparator()->MinSize(), (Size{1, 1}));
  auto entry = NewEntry()->MinSize();
  EXPECT_GE(entry.width, MeasureText("MMMMMMMMMM", 14, {}).width);
  // An entry is one line high (14 × 1.2 = 16.8) plus a pad above and below, and at least ten M
  // wide.
  EXPECT_EQ(entry.height, 14 * 1.2f + 2 * kPad);
  auto scroll = NewScroll(NewVBox({Rect(10, 500)}));
  // SetMinSize wins over the 500-high content, which is what lets a scroll be smaller than what it
  // holds.
  scroll->SetMinSize({100, 50});
  EXPECT_EQ(scroll->MinSize(), (Size{100, 50}));
}

// A word-wrapping label's min width is one character plus pad (8.4+6), and its min height follows
// the width of its last Resize, less kPad.
TEST(Widget, WrappingLabelGrowsWithLessWidth) {
  auto label = NewLabel("one two three four five six");
  label->Wrap = Wrapping::kWord;
  float one = MeasureText("M", 14, {}).width + kPad;
  EXPECT_EQ(label->MinSize().width, one);
  label->Resize({1000, 10});
  float line = MeasureText("M", 14, {}).height;
  EXPECT_EQ(label->MinSize().height, line + kPad);
  // 60 wide holds seven characters (8.4 each): "one two", then one word a line.
  label->Resize({60 + kPad, 10});
  EXPECT_EQ(label->MinSize().height, 5 * line + kPad);
}

// The content gets the viewport's width and the larger of its own min height and the viewport's:
// 500 for the tall box, 100 for the 20-high one.
TEST(Widget, ScrollSizesContent) {
  auto content = NewVBox({Rect(10, 500)});
  auto scroll = NewScroll(content);
  scroll->Resize({200, 100});
  EXPECT_EQ(content->GetSize(), (Size{200, 500}));
  auto small = NewVBox({Rect(10, 20)});
  auto scroll2 = NewScroll(small);
  scroll2->Resize({200, 100});
  EXPECT_EQ(small->GetSize(), (Size{200, 100}));
}

// Nothing is selected at first (index -1); an unknown value is ignored and re-selecting the
// current one calls nothing, so only "b" and then "a" reach the callback.
TEST(Widget, SelectChoosesKnownOptionsOnly) {
  std::vector<std::string> changes;
  auto s = NewSelect({"a", "b"}, [&](const std::string& v) { changes.push_back(v); });
  EXPECT_EQ(s->SelectedIndex(), -1);
  s->SetSelected("b");
  EXPECT_EQ(s->SelectedIndex(), 1);
  s->SetSelected("nope");
  EXPECT_EQ(s->Selected, "b");
  s->SetSelected("b");  // no change, no call
  s->SetSelected("a");
  EXPECT_EQ(s->SelectedIndex(), 0);
  EXPECT_EQ(changes, (std::vector<std::string>{"b", "a"}));
}

// OnChanged runs only when the text really changes, so the repeated "1234" is not reported.
TEST(Widget, EntrySetTextAndWipe) {
  std::vector<std::string> changes;
  auto e = NewPasswordEntry();
  EXPECT_TRUE(e->Password);
  e->OnChanged = [&](const std::string& t) { changes.push_back(t); };
  e->SetText("1234");
  e->SetText("1234");
  e->SetText("123456");
  EXPECT_EQ(changes, (std::vector<std::string>{"1234", "123456"}));
  // Reserving first gives the string spare capacity beyond its text, so the loop below checks that
  // Wipe zeroes the whole buffer and not just the used bytes.
  e->Text.reserve(64);
  e->Wipe();
  EXPECT_TRUE(e->Text.empty());
  // Wiping leaves no byte of the secret in the buffer the string still owns.
  for (size_t i = 0; i < e->Text.capacity(); ++i) EXPECT_EQ(e->Text.data()[i], '\0');
  EXPECT_EQ(changes.size(), 2u);  // wiping is not an edit
}

// Records the size it was laid out at and its refresh count, and reports a fixed 42 by 24, so the
// widget's forwarding can be seen.
class ShapeRenderer : public WidgetRenderer {
 public:
  explicit ShapeRenderer(std::vector<ObjectPtr> objects) : objects_(std::move(objects)) {}
  void Layout(Size size) override { laidOut = size; }
  Size MinSize() const override { return {42, 24}; }
  std::vector<ObjectPtr> Objects() const override { return objects_; }
  void Refresh() override { ++refreshes; }
  Size laidOut;
  int refreshes = 0;

 private:
  std::vector<ObjectPtr> objects_;
};

// Counts renderer creations; the test expects one after MinSize, Resize and Refresh, so the
// renderer is made once and kept.
class Shape : public BaseWidget {
 public:
  std::unique_ptr<WidgetRenderer> CreateRenderer() override {
    ++created;
    return std::make_unique<ShapeRenderer>(std::vector<ObjectPtr>{circle, text});
  }
  std::shared_ptr<Circle> circle = std::make_shared<Circle>();
  std::shared_ptr<Text> text = std::make_shared<Text>();
  int created = 0;
};

TEST(Widget, BaseWidgetPassesToItsRenderer) {
  auto w = std::make_shared<Shape>();
  EXPECT_EQ(w->MinSize(), (Size{42, 24}));
  w->Resize({100, 50});
  w->Refresh();
  // The cast holds because Renderer() returns the ShapeRenderer made by CreateRenderer.
  auto& r = static_cast<ShapeRenderer&>(w->Renderer());
  EXPECT_EQ(r.laidOut, (Size{100, 50}));
  EXPECT_EQ(r.refreshes, 1);
  EXPECT_EQ(w->RefreshCount(), 1);
  EXPECT_EQ(w->created, 1);
}

// Walk goes depth first, parent before children: root, the border's objects in Objects() order
// (the top button, then the centre's scroll and shape), the scroll's content and its label, then
// the shape's renderer objects. A null root visits nothing.
TEST(Widget, WalkVisitsTheWholeTree) {
  auto shape = std::make_shared<Shape>();
  auto label = NewLabel("x");
  auto inner = NewVBox({label});
  auto scroll = NewScroll(inner);
  auto button = NewButton("b", nullptr);
  auto root = NewBorder(button, nullptr, nullptr, nullptr, {scroll, shape});
  std::vector<ObjectPtr> seen;
  Walk(root, [&](const ObjectPtr& o) { seen.push_back(o); });
  std::vector<ObjectPtr> want = {root,  button, scroll,        inner,
                                 label, shape,  shape->circle, shape->text};
  EXPECT_EQ(seen, want);
  Walk(nullptr, [&](const ObjectPtr&) { FAIL(); });
}

// Shown dialogs are listed in the order shown, the last one on top; the standard dialogs fill in
// their own button texts and the error title.
TEST(Dialogs, StandardDialogsAndTheirOrder) {
  HeadlessWindow w("main");
  auto info = ShowInformation("Bilgi", "Kart yok", w);
  auto err = ShowError("boom", w);
  std::vector<bool> answers;
  auto ask = ShowConfirm(
      "Sure?", "Really", [&](bool yes) { answers.push_back(yes); }, w);
  ASSERT_EQ(w.Dialogs().size(), 3u);
  EXPECT_EQ(w.Dialogs()[0], info);
  EXPECT_EQ(w.Dialogs()[2], ask);  // the last takes the input

  EXPECT_EQ(info->kind, Dialog::Kind::kInformation);
  EXPECT_EQ(info->title, "Bilgi");
  EXPECT_EQ(info->message, "Kart yok");
  EXPECT_EQ(info->dismissText, "OK");
  EXPECT_EQ(info->confirmText, "");
  EXPECT_EQ(err->kind, Dialog::Kind::kError);
  EXPECT_EQ(err->title, "Error");
  EXPECT_EQ(err->dismissText, "OK");
  EXPECT_EQ(ask->confirmText, "Yes");
  EXPECT_EQ(ask->dismissText, "No");
  EXPECT_TRUE(ask->Showing());

  // Confirm, Dismiss and Hide each take a dialog off the list; only Confirm reports true, and info
  // and error dialogs have no callback here.
  ask->Confirm();
  EXPECT_FALSE(ask->Showing());
  EXPECT_EQ(w.Dialogs().size(), 2u);
  err->Dismiss();
  info->Hide();
  EXPECT_TRUE(w.Dialogs().empty());
  EXPECT_EQ(answers, (std::vector<bool>{true}));
}

// The callback runs after the dialog has left the list (the window reports 0 open) and may show
// another one, which is then the only dialog left.
TEST(Dialogs, CallbackRunsAfterClosingAndMayShowAnother) {
  HeadlessWindow w;
  std::vector<std::string> events;
  DialogPtr second;
  auto first = NewCustomConfirm(
      "PIN", "Sign", "Cancel", NewLabel("pin"),
      [&](bool ok) {
        events.push_back(ok ? "confirmed" : "dismissed");
        events.push_back("open " + std::to_string(w.Dialogs().size()));
        second = ShowInformation("t", "m", w);
      },
      w);
  EXPECT_TRUE(w.Dialogs().empty());  // made, not shown
  EXPECT_EQ(first->kind, Dialog::Kind::kConfirm);
  first->Resize({400, 200});
  first->Show();
  ASSERT_EQ(w.Dialogs().size(), 1u);
  first->Dismiss();
  EXPECT_EQ(events, (std::vector<std::string>{"dismissed", "open 0"}));
  ASSERT_EQ(w.Dialogs().size(), 1u);
  EXPECT_EQ(w.Dialogs()[0], second);
  EXPECT_EQ(first->size, (Size{400, 200}));
}

// While shown, the window keeps the dialog alive after the last local reference is dropped;
// Dismiss calls onClosed with false.
TEST(Dialogs, DroppedDialogStaysAliveWhileShown) {
  HeadlessWindow w;
  bool closed = false;
  {
    auto d = NewCustom("Debug", "Close", NewLabel("x"), w);
    d->onClosed = [&](bool ok) { closed = !ok; };
    d->Show();
  }
  ASSERT_EQ(w.Dialogs().size(), 1u);
  EXPECT_EQ(w.Dialogs()[0]->dismissText, "Close");
  w.Dialogs()[0]->Dismiss();  // the window held the last reference
  EXPECT_TRUE(closed);
  EXPECT_TRUE(w.Dialogs().empty());
}

// Counts how many times the window is told its dialog list changed.
class CountingWindow : public HeadlessWindow {
 public:
  int changes = 0;

 protected:
  void DialogsChanged() override { ++changes; }
};

// Four changes: showing a, showing b, showing a again (which moves it to the front) and the first
// Hide; the second Hide finds a closed and changes nothing.
TEST(Dialogs, WindowToldOfChangesAndShownAgainComesToFront) {
  CountingWindow w;
  auto a = ShowInformation("a", "", w);
  auto b = ShowInformation("b", "", w);
  a->Show();
  ASSERT_EQ(w.Dialogs().size(), 2u);
  EXPECT_EQ(w.Dialogs()[1], a);
  a->Hide();
  a->Hide();  // already closed: nothing changes
  EXPECT_EQ(w.changes, 4);
}

// With a close intercept set, Close calls the intercept instead and the window stays visible.
TEST(Headless, WindowCloseAndShortcuts) {
  HeadlessApp app("id.test");
  EXPECT_EQ(app.ID(), "id.test");
  auto win = app.NewWindow("Orvane");
  auto& w = static_cast<HeadlessWindow&>(*win);
  EXPECT_EQ(w.Title(), "Orvane");
  w.Show();
  w.Close();
  EXPECT_FALSE(w.Visible());
  int intercepted = 0;
  w.SetCloseIntercept([&] { ++intercepted; });
  w.Show();
  w.Close();
  EXPECT_TRUE(w.Visible());
  EXPECT_EQ(intercepted, 1);

  // A shortcut matches on key and exact modifiers; adding the same one again replaces its action,
  // and TypeShortcut reports whether any action ran.
  int first = 0, second = 0;
  Shortcut ctrlD{'D', kModControl | kModShift};
  w.AddShortcut(ctrlD, [&] { ++first; });
  w.AddShortcut(ctrlD, [&] { ++second; });  // replaces
  EXPECT_TRUE(w.TypeShortcut(ctrlD));
  EXPECT_FALSE(w.TypeShortcut({'D', kModControl}));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  w.RequestFocus();
  EXPECT_EQ(w.FocusRequests(), 1);
}

// Four threads queue 400 functions in all; none runs until RunPending, which runs them on the
// calling thread, returns how many ran, and finds none left the second time.
TEST(Headless, RunOnUIFromOtherThreads) {
  HeadlessApp app;
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) app.RunOnUI([&] { ++ran; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran.load(), 0);  // nothing runs until the UI thread takes it
  EXPECT_EQ(app.RunPending(), 400);
  EXPECT_EQ(ran.load(), 400);
  EXPECT_EQ(app.RunPending(), 0);
}

// Functions queued while RunPending is running wait for the next call: the first round runs 2, the
// second the nested one.
TEST(Headless, FunctionsQueuedWhileRunningWaitForTheNextRound) {
  HeadlessApp app;
  std::vector<int> order;
  app.RunOnUI([&] {
    order.push_back(1);
    app.RunOnUI([&] { order.push_back(3); });
  });
  app.RunOnUI([&] { order.push_back(2); });
  EXPECT_EQ(app.RunPending(), 2);
  EXPECT_EQ(app.RunPending(), 1);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  app.SetTrayMenu({"Orvane", {{"Quit", nullptr, false, true}}});
  EXPECT_TRUE(app.TrayMenu().items[0].isQuit);
  // In the headless app Run returns at once, leaving Running true until Quit.
  app.Run();
  EXPECT_TRUE(app.Running());
  app.Quit();
  EXPECT_FALSE(app.Running());
}

}  // namespace
}  // namespace orvane::toolkit

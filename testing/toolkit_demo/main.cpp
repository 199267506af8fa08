// toolkit_demo: one window showing the toolkit's widgets, canvas objects and dialogs.
//
// Prints one line per user action ("tapped <name>", "entry <length>", "selected <option>",
// "shortcut <keys>", "dialog <kind> confirmed|dismissed") and, before the first frame,
// "layout <name> <x> <y> <width> <height>" for the widgets tests click, in window coordinates,
// then "ready". The masked entry's text is never printed, only its length.
//
// Keys: Ctrl+I information, Ctrl+E error, Ctrl+K confirm, Ctrl+U custom dialog,
// Ctrl+Shift+D a shortcut that only reports itself, Ctrl+Q quit.
#include <cstdio>
#include <map>
#include <string>

#include "internal/gui/theme/modern_dark_theme.h"
#include "internal/toolkit/app.h"
#include "internal/toolkit/layout.h"
#include "internal/toolkit/widget.h"

namespace tk = orvane::toolkit;

namespace {

// The window size, which is also the size the ready callback lays the content out at, so printed
// coordinates match the window.
constexpr float kWidth = 640, kHeight = 560;

void Say(const std::string& line) {
  // Flushed after each line, so a test reading the pipe sees each event when it happens rather
  // than when the buffer fills.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Prints where the named objects lie, walking the tree as the renderer does.
void PrintLayout(const tk::ObjectPtr& object, tk::Position origin,
                 const std::map<const tk::CanvasObject*, std::string>& names) {
  // An invisible object hides its whole subtree, so no named object inside it is printed.
  if (!object || !object->Visible()) return;
  // Positions are relative to the parent, so the origin accumulates down the tree: a child at (8,
  // 4) inside a box at (10, 20) prints at (18, 24).
  tk::Position p{origin.x + object->GetPosition().x, origin.y + object->GetPosition().y};
  if (auto it = names.find(object.get()); it != names.end()) {
    tk::Size s = object->GetSize();
    std::printf("layout %s %d %d %d %d\n", it->second.c_str(), static_cast<int>(p.x),
                static_cast<int>(p.y), static_cast<int>(s.width), static_cast<int>(s.height));
  }
  // Only a Container's children and a Scroll's Content are walked. Any other object is a leaf
  // here, so named objects below it are not printed.
  if (auto* c = dynamic_cast<tk::Container*>(object.get())) {
    for (const auto& child : c->Objects()) PrintLayout(child, p, names);
  } else if (auto* sc = dynamic_cast<tk::Scroll*>(object.get())) {
    PrintLayout(sc->Content, p, names);
  }
}

// A widget drawn by a renderer of its own, as the desktop's cards are: a rounded badge.
class Badge : public tk::BaseWidget {
 public:
  explicit Badge(std::string text) : text_(std::move(text)) {}
  // Each call builds a fresh renderer with its own copy of the badge's text.
  std::unique_ptr<tk::WidgetRenderer> CreateRenderer() override {
    return std::make_unique<Renderer>(text_);
  }

 private:
  class Renderer : public tk::WidgetRenderer {
   public:
    explicit Renderer(const std::string& text)
        : back_(std::make_shared<tk::Rectangle>()), text_(std::make_shared<tk::Text>()) {
      back_->FillColor = {245, 184, 92, 255};
      back_->CornerRadius = 6;
      text_->Content = text;
      text_->ColorValue = {43, 45, 66, 255};
      text_->Align = tk::TextAlign::kCenter;
    }
    // The background and the text both take the full widget size, so the centred text sits in the
    // middle of the badge.
    void Layout(tk::Size size) override {
      back_->Resize(size);
      text_->Resize(size);
    }
    tk::Size MinSize() const override {
      tk::Size t = text_->MinSize();
      // The badge is 16 wider and 8 taller than the text's own minimum, as padding around it.
      return {t.width + 16, t.height + 8};
    }
    std::vector<tk::ObjectPtr> Objects() const override { return {back_, text_}; }
    // Nothing to refresh: the text and colours are fixed when the renderer is made.
    void Refresh() override {}

   private:
    std::shared_ptr<tk::Rectangle> back_;
    std::shared_ptr<tk::Text> text_;
  };
  std::string text_;
};

tk::Image MakeIcon() {
  // 32 × 32 pixels at 4 bytes each is 4096 bytes, all set to one opaque colour.
  tk::Image icon{32, 32, std::vector<uint8_t>(32 * 32 * 4)};
  for (int i = 0; i < 32 * 32; ++i) {
    uint8_t* px = &icon.rgba[static_cast<size_t>(i) * 4];
    px[0] = 74, px[1] = 144, px[2] = 226, px[3] = 255;
  }
  return icon;
}

}  // namespace

int main() {
  auto created = tk::NewApp("toolkit-demo");
  if (!created) {
    std::fprintf(stderr, "toolkit_demo: %s\n", created.error().Message().c_str());
    return 1;
  }
  auto app = std::move(*created);
  // The desktop application's dark theme, so that the demo looks as the application does.
  app->SetTheme(std::make_shared<orvane::gui::modernDarkTheme>());
  app->SetIcon(MakeIcon());
  auto window = app->NewWindow("Toolkit Demo");
  std::map<const tk::CanvasObject*, std::string> names;

  tk::TextStyle bold;
  bold.bold = true;
  auto heading =
      tk::NewLabelWithStyle("Kişisel Sertifika — İptal ğüşöçı", tk::TextAlign::kLeading, bold);
  heading->TextSize = 16;
  auto marks = tk::NewLabel("✓ geçerli  ★ varsayılan  ⚠ süresi dolmuş  ⚙ ↻ ✎ ☑");
  auto wrapped = tk::NewLabel(
      "Bu uzun metin pencerenin genişliğine göre sözcük sözcük kaydırılır; satır sonuna "
      "sığmayan sözcük bir alt satıra iner. Kesilmiş bir UTF-8 dizisi de çizilir: \xc4");
  wrapped->Wrap = tk::Wrapping::kWord;

  std::vector<tk::ObjectPtr> buttons;
  struct Kind {
    const char* name;
    tk::Importance emphasis;
  };
  // Each button's callback captures its own copy of name, so it prints the right label after the
  // loop variable is gone. The same name keys its layout line.
  for (Kind kind :
       {Kind{"primary", tk::Importance::kHigh}, Kind{"success", tk::Importance::kSuccess},
        Kind{"medium", tk::Importance::kMedium}, Kind{"low", tk::Importance::kLow}}) {
    std::string name = kind.name;
    auto b = tk::NewButton(name, [name] { Say("tapped " + name); });
    b->Emphasis = kind.emphasis;
    names[b.get()] = name;
    buttons.push_back(b);
  }
  auto disabled = tk::NewButton("disabled", [] { Say("tapped disabled"); });
  disabled->Emphasis = tk::Importance::kMedium;  // drawn in the disabled button colour
  disabled->Disable();
  // Named like the others, so its layout is printed and tests can click it even though it is
  // disabled.
  names[disabled.get()] = "disabled";
  buttons.push_back(disabled);
  auto withIcon = tk::NewButtonWithIcon("settings", tk::IconResource{"settings", "⚙"},
                                        [] { Say("tapped settings"); });
  names[withIcon.get()] = "settings";
  buttons.push_back(withIcon);

  auto entry = tk::NewPasswordEntry();
  entry->PlaceHolder = "PIN";
  // Only lengths are printed, so the masked text never reaches the output.
  entry->OnChanged = [](const std::string& text) { Say("entry " + std::to_string(text.size())); };
  entry->OnSubmitted = [](const std::string& text) {
    Say("submitted " + std::to_string(text.size()));
  };
  names[entry.get()] = "entry";

  auto select = tk::NewSelect({"Otomatik", "libtoken.so", "Türkçe sürücü"},
                              [](const std::string& option) { Say("selected " + option); });
  select->PlaceHolder = "Sürücü seçin";
  names[select.get()] = "select";

  // dotBox gives its stack a 24 × 24 minimum size for the circle laid over it.
  auto dotBox = std::make_shared<tk::Rectangle>();
  dotBox->SetMinSize({24, 24});
  auto dot = std::make_shared<tk::Circle>();
  dot->FillColor = {92, 230, 158, 255};
  names[dot.get()] = "circle";
  auto card = std::make_shared<tk::Rectangle>();
  card->FillColor = {58, 61, 92, 255};
  card->StrokeColor = {74, 144, 226, 255};
  card->StrokeWidth = 1;
  card->CornerRadius = 8;
  card->SetMinSize({160, 40});
  names[card.get()] = "card";
  auto cardText = std::make_shared<tk::Text>();
  cardText->Content = "★ Kart";
  cardText->Align = tk::TextAlign::kCenter;
  auto badge = std::make_shared<Badge>("⚠ 3 süresi dolmuş");
  names[badge.get()] = "badge";
  // Each stack layers its objects: the circle over dotBox, the card's text over the card.
  auto shapes = tk::NewHBox({tk::NewStack({dotBox, dot}), tk::NewStack({card, cardText}), badge});

  auto list = tk::NewVBox();
  for (int i = 1; i <= 30; ++i) list->Add(tk::NewLabel("Sertifika " + std::to_string(i)));
  auto scroll = tk::NewScroll(list);
  // A 110-pixel minimum height for a list of 30 labels.
  scroll->SetMinSize({0, 110});
  names[scroll.get()] = "scroll";

  auto help = tk::NewLabel("Ctrl+I bilgi · Ctrl+E hata · Ctrl+K onay · Ctrl+U özel · Ctrl+Q çık");

  auto content = tk::NewPadded({tk::NewVBox({heading, marks, wrapped, tk::NewHBox(buttons), entry,
                                             select, tk::NewSeparator(), shapes, scroll, help})});
  window->SetContent(content);
  window->Resize({kWidth, kHeight});
  window->CenterOnScreen();

  // The shortcut callbacks capture the window and the app by reference. Both stay alive in main
  // until it returns, after Run.
  tk::Window& w = *window;
  // Builds the close callback for one dialog kind, which prints the kind and whether the dialog
  // was confirmed.
  auto report = [](std::string kind) {
    return [kind](bool confirmed) {
      Say("dialog " + kind + (confirmed ? " confirmed" : " dismissed"));
    };
  };
  window->AddShortcut({'I', tk::kModControl}, [&w, report] {
    auto d = tk::ShowInformation("Bilgi", "Takılı kart bulunamadı.", w);
    d->onClosed = report("information");
    Say("shown information");
  });
  window->AddShortcut({'E', tk::kModControl}, [&w, report] {
    auto d = tk::ShowError("Kart okunamadı: CKR_DEVICE_ERROR", w);
    d->onClosed = report("error");
    Say("shown error");
  });
  window->AddShortcut({'K', tk::kModControl}, [&w, report] {
    tk::ShowConfirm("Onay", "Varsayılan sertifika değiştirilsin mi?", report("confirm"), w);
    Say("shown confirm");
  });
  window->AddShortcut({'U', tk::kModControl}, [&w, report] {
    auto pin = tk::NewPasswordEntry();
    pin->PlaceHolder = "PIN";
    pin->OnChanged = [](const std::string& t) { Say("pin " + std::to_string(t.size())); };
    auto body = tk::NewVBox({tk::NewLabel("Kart PIN'ini girin:"), pin});
    // The dialog shows body between its title and its two buttons, and report("custom") gets the
    // confirm or dismiss outcome.
    auto d = tk::NewCustomConfirm("PIN", "Tamam", "İptal", body, report("custom"), w);
    d->Resize({360, 200});
    d->Show();
    Say("shown custom");
  });
  window->AddShortcut({'D', tk::kModControl | tk::kModShift}, [] { Say("shortcut ctrl+shift+d"); });
  tk::App& a = *app;
  window->AddShortcut({'Q', tk::kModControl}, [&a] { a.Quit(); });
  // Closing the window prints close and quits, so the demo leaves Run the same way as with Ctrl+Q.
  window->SetCloseIntercept([&a] {
    Say("close");
    a.Quit();
  });
  window->Show();

  // names is captured by copy, so the callback keeps its own map of the named objects.
  app->RunOnUI([content, names] {
    // Two passes, as frames make them: a wrapped label knows its height once it has a width.
    content->Move({0, 0});
    content->Resize({kWidth, kHeight});
    content->Resize({kWidth, kHeight});
    // Starting at origin (0, 0) after moving the content there makes every printed position a
    // window coordinate.
    PrintLayout(content, {0, 0}, names);
    Say("ready");
  });
  app->Run();
  // Runs only after Run has returned, when no further input can reach the entry.
  entry->Wipe();
  Say("quit");
  return 0;
}

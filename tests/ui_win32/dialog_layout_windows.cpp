// Creates every dialog of the Windows program from its resources and compares each one, and
// each of its controls in template order, with the table below: identifier, window class,
// text, style, and position and size in dialog units (turned into pixels with MapDialogRect,
// so the check holds at any screen resolution). The dialogs' captions, fonts and sizes and
// the pictures of the bitmap controls are checked too.
//
//   dialog_layout.exe                     checks; exit code 0 when everything matches
//   dialog_layout.exe --screenshots DIR   also shows each dialog and saves what the screen
//                                         shows of it as DIR/dialog-<id>.bmp
//
// Runs on Windows and under Wine (tools/wine-dialogs.sh, tools/dialog-screenshots.sh).

#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/version.h"
#include "resources/resource_ids.h"

namespace {

// How a control's size is checked on the created window.
enum class Size {
  kTemplate,  // the template's size
  kImage,     // a bitmap control takes its picture's size in pixels
};

// One row describes one control twice over: CheckTemplateItem compares it with the resource and
// CheckControl with the created window. Rows are matched by position, not by identifier, because
// several labels share -1. The trailing defaults let a row without a picture stop after cy.
struct ExpectedControl {
  int id;
  const char* window_class;
  const char* text;  // for bitmap controls: nullptr, the template names the picture instead
  DWORD style;       // the template's style, exactly
  // Needed because the style test on the created window looks for missing bits and lets extra ones
  // through. The device list, for example, names LBS_SORT here so that a sorted list box fails.
  DWORD absent;      // bits the created control may not have either
  int x, y, cx, cy;  // dialog units
  // With a null text and 0 here, as in row 1014, the template must name no picture and the created
  // control must hold none.
  int image = 0;     // the bitmap resource a bitmap control shows at creation; 0: none
  Size size = Size::kTemplate;
  int image_width = 0;  // that bitmap's size in pixels
  int image_height = 0;
};

struct ExpectedDialog {
  int id;
  const char* caption;
  const char* font;
  int points;
  DWORD style;  // the template's style, exactly
  int cx, cy;   // the client area in dialog units
  std::vector<ExpectedControl> controls;
};

// The styles the resource compiler gives each statement: a label (LTEXT) starts a group, a
// CONTROL is a visible child unless it says otherwise.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
constexpr DWORD kLabel = kChild | WS_GROUP | SS_LEFT;
constexpr DWORD kModal =
    DS_SETFONT | DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU;
// LBS_SORT is left out on purpose. The rows using this style also put that bit in their absent
// field, since the order of the entries matters.
constexpr DWORD kList =
    kChild | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_BORDER | WS_VSCROLL | WS_TABSTOP;
constexpr DWORD kButton = kChild | BS_PUSHBUTTON | WS_TABSTOP;
constexpr DWORD kDefaultButton = kChild | BS_DEFPUSHBUTTON | WS_TABSTOP;
constexpr DWORD kGroup = kChild | BS_GROUPBOX;

// The main window and the chooser, the history, the Android help dialogs, the device
// password, the Bluetooth device picker.
std::vector<ExpectedDialog> ExpectedDialogs() {
  // The order of the dialogs is the order of checks and screenshots. The order of the rows inside
  // a dialog must follow the template, so a control inserted in the resource needs its row at the
  // same place here.
  return {
      {IDD_MAIN,
       "Kavlen - Share your phone's data",
       "Arial",
       12,
       DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
       160,
       175,
       {
           {1013, "Static", nullptr, kChild | SS_BITMAP | SS_NOTIFY | SS_REALSIZECONTROL, 0, 0, 0,
            160, 28, IDB_BANNER, Size::kTemplate, 359, 72},
           {1015, "Static", nullptr, kChild | SS_BITMAP, 0, 8, 34, 10, 10, IDB_PHONE, Size::kImage,
            16, 19},
           {1019, "Static", "Smart Phone:", kLabel, 0, 24, 36, 62, 10},
           {1026, "Static", "BlackBerry", kLabel, 0, 88, 36, 66, 10},
           // The picture comes at initialisation (111), and later 112 or 114.
           {1014, "Static", nullptr, kChild | SS_BITMAP, 0, 8, 48, 10, 10},
           {1020, "Static", "Connection Type:", kLabel, 0, 24, 50, 62, 10},
           {1050, "Static", "", kLabel, 0, 88, 50, 66, 10},
           {1022, "Static", "Packets Sent:", kLabel, 0, 8, 66, 78, 10},
           {1002, "Static", "0", kLabel, 0, 88, 66, 66, 10},
           {1023, "Static", "Packets Received:", kLabel, 0, 8, 78, 78, 10},
           {1003, "Static", "0", kLabel, 0, 88, 78, 66, 10},
           {1024, "Static", "Data Sent (MB):", kLabel, 0, 8, 90, 78, 10},
           {1004, "Static", "0", kLabel, 0, 88, 90, 66, 10},
           {1025, "Static", "Data Received (MB):", kLabel, 0, 8, 102, 78, 10},
           {1005, "Static", "0", kLabel, 0, 88, 102, 66, 10},
           {1021, "Static", "Status:", kLabel, 0, 8, 116, 78, 10},
           {1006, "Static", "Disconnected", kLabel, 0, 8, 127, 146, 20},
           {1016, "Button", "History", kButton, 0, 7, 150, 46, 14},
           {1017, "Button", "Tell Friends", kButton, 0, 57, 150, 46, 14},
           {1018, "Button", "Exit", kButton, 0, 107, 150, 46, 14},
           {1045, "Static", KAVLEN_VERSION_LABEL, kChild | WS_GROUP | SS_RIGHT, 0, 104, 166, 50, 8},
       }},
      {IDD_CHOOSER,
       "Kavlen",
       "MS Shell Dlg",
       8,
       kModal,
       150,
       112,
       {
           {-1, "Static", "Select a device to connect to.", kLabel, 0, 7, 7, 136, 8},
           // Not sorted: "BlackBerry" must stay choice 0 and "Android" choice 1.
           {1027, "ListBox", "", kList, LBS_SORT, 7, 18, 136, 26},
           // Hidden until a device is picked.
           {1053, "Static", "Select a connection method.", WS_CHILD | SS_LEFT, WS_VISIBLE, 7, 50,
            136, 8},
           {1054, "ListBox", "", kList & ~WS_VISIBLE, LBS_SORT | WS_VISIBLE, 7, 61, 136, 26},
           {1049, "Button", "Quit", kButton, 0, 93, 92, 50, 14},
       }},
      {IDD_HISTORY,
       "Kavlen - History",
       "MS Shell Dlg",
       8,
       kModal,
       354,
       212,
       {
           {-1, "Button", "Start and End Dates", kGroup, 0, 7, 7, 340, 126},
           {-1, "Static", "Start Date:", kLabel, 0, 14, 19, 160, 8},
           {1043, "SysMonthCal32", "", kChild | WS_TABSTOP, 0, 14, 29, 160, 100},
           {-1, "Static", "End Date:", kLabel, 0, 180, 19, 160, 8},
           {1044, "SysMonthCal32", "", kChild | WS_TABSTOP, 0, 180, 29, 160, 100},
           {-1, "Button", "Total Kavlen Data Usage", kGroup, 0, 7, 137, 340, 46},
           {-1, "Static", "Packets Sent:", kLabel, 0, 14, 150, 70, 8},
           {1029, "Static", "0", kLabel, 0, 86, 150, 80, 8},
           {-1, "Static", "Data Sent (MB):", kLabel, 0, 180, 150, 76, 8},
           {1031, "Static", "0.000", kLabel, 0, 258, 150, 80, 8},
           {-1, "Static", "Packets Received:", kLabel, 0, 14, 165, 70, 8},
           {1028, "Static", "0", kLabel, 0, 86, 165, 80, 8},
           {-1, "Static", "Data Received (MB):", kLabel, 0, 180, 165, 76, 8},
           {1030, "Static", "0.000", kLabel, 0, 258, 165, 80, 8},
           {1001, "Button", "&OK", kDefaultButton, 0, 297, 191, 50, 14},
       }},
      {IDD_DRIVER_MISSING,
       "Android device driver not installed.",
       "MS Shell Dlg",
       8,
       kModal,
       240,
       70,
       {
           {-1, "Static", "Android Device driver not installed.", kLabel, 0, 7, 7, 226, 8},
           {-1, "Static", "For assistance in installing the driver, please click \"Get Help\".",
            kLabel, 0, 7, 20, 226, 8},
           {IDOK, "Button", "Get Help", kDefaultButton, 0, 73, 49, 50, 14},
           {1018, "Button", "Try Again", kButton, 0, 128, 49, 50, 14},
           {IDCANCEL, "Button", "Exit Kavlen", kButton, 0, 183, 49, 50, 14},
       }},
      {IDD_DEVICE_NOT_FOUND,
       "Android device not found.",
       "MS Shell Dlg",
       8,
       kModal,
       260,
       118,
       {
           {-1, "Static", "Android Device not found:", kLabel, 0, 7, 7, 246, 8},
           {-1, "Static", "Make sure your Android is connected to your PC with a USB cable.",
            kLabel, 0, 7, 20, 246, 8},
           {-1, "Static", "Make sure USB Debugging is enabled on your phone under:", kLabel, 0, 7,
            33, 246, 8},
           {-1, "Static", "Settings -> Applications -> Development", kLabel, 0, 19, 44, 234, 8},
           {-1, "Static", "If you have a new phone, you may need to install a new driver.", kLabel,
            0, 7, 57, 246, 8},
           {-1, "Static", "For further assistance, please click \"Get Help\".", kLabel, 0, 7, 70,
            246, 8},
           {IDOK, "Button", "Get Help", kDefaultButton, 0, 93, 97, 50, 14},
           {1018, "Button", "Try Again", kButton, 0, 148, 97, 50, 14},
           {IDCANCEL, "Button", "Exit Kavlen", kButton, 0, 203, 97, 50, 14},
       }},
      // The layout the device password dialog has always had, to the dialog unit.
      {IDD_PASSWORD,
       "Kavlen - Enter Password",
       "MS Shell Dlg",
       8,
       kModal,
       237,
       84,
       {
           {-1, "Button", "", kGroup, 0, 7, 7, 223, 70},
           {-1, "Static", "Attempts Remaining:", kLabel, 0, 19, 16, 68, 8},
           {1008, "Static", "", kLabel, 0, 89, 16, 51, 8},
           {-1, "Static", "Device Password:", kLabel, 0, 19, 33, 58, 8},
           {1007, "Edit", "",
            kChild | ES_LEFT | ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 89, 31,
            129, 14},
           {IDOK, "Button", "OK", kDefaultButton, 0, 115, 54, 50, 14},
           {IDCANCEL, "Button", "Cancel", kButton, 0, 169, 54, 50, 14},
       }},
      // The Bluetooth links' device picker, to the dialog unit.
      {IDD_DEVICE_PICKER,
       "Bluetooth Devices",
       "MS Shell Dlg",
       8,
       kModal,
       217,
       134,
       {
           // Not sorted: a list position is the device's position in the discovery.
           {1027, "ListBox", "", kList, LBS_SORT, 7, 7, 203, 96},
           {IDOK, "Button", "&OK", kDefaultButton, 0, 50, 113, 50, 14},
           {1046, "Button", "&Cancel", kButton, 0, 116, 113, 50, 14},
       }},
  };
}

// --- The template as the resource holds it (DLGTEMPLATEEX) -----------------------------------

struct TemplateItem {
  DWORD style = 0;
  int id = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  std::string window_class;
  std::string text;
  // -1 means that the title was ordinary text; a value of 0 or more means that it was a number,
  // and text is then empty.
  int text_ordinal = -1;  // a bitmap control's picture
};

struct Template {
  // Stays false on every early return of ReadTemplate, so a caller must test it before using the
  // other fields.
  bool valid = false;
  DWORD style = 0;
  int cx = 0, cy = 0;
  std::string caption;
  std::string font;
  int points = 0;
  std::vector<TemplateItem> items;
};

// A forward cursor over the resource bytes. A read past the end returns zero and clears ok_, which
// is never set again, so ReadTemplate can read many fields in a row and test once at the end.
class TemplateReader {
 public:
  TemplateReader(const BYTE* data, std::size_t size) : data_(data), size_(size) {}

  bool ok() const { return ok_; }
  WORD Word() { return Take<WORD>(); }
  DWORD Dword() { return Take<DWORD>(); }
  short Short() { return Take<short>(); }
  // Rounds the offset up to the next multiple of `to`, counted from the start of the template:
  // with 4, offset 30 becomes 32 and 32 stays 32.
  void Align(std::size_t to) { at_ = (at_ + to - 1) / to * to; }
  // A name or an ordinal (0xFFFF, then the number).
  std::string NameOrOrdinal(int* ordinal) {
    // The bound is tested before Peek, which has no check of its own. If the next word is not the
    // marker nothing is consumed, and Text reads that word as its first character.
    if (at_ + 2 <= size_ && Peek() == 0xFFFF) {
      Word();
      int number = Word();
      // Written only for a number. A caller that presets its variable to -1 can therefore tell a
      // number from a text, even an empty one.
      if (ordinal) *ordinal = number;
      return {};
    }
    return Text();
  }
  std::string Text() {
    std::wstring wide;
    while (ok_) {
      WORD c = Word();
      // Ends the loop at the terminator and also at the end of the data, where Word returns 0. A
      // field that is a lone zero word, such as an absent menu, gives an empty string.
      if (c == 0) break;
      wide.push_back(static_cast<wchar_t>(c));
    }
    // The first call measures and the second one converts. The result is in the ANSI code page, so
    // it can be compared with the table's char strings. The length passed leaves out the
    // terminator, so none ends up in the string.
    int length = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()),
                                     nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()), text.data(), length,
                        nullptr, nullptr);
    return text;
  }
  void Skip(std::size_t count) {
    if (at_ + count > size_) ok_ = false;
    // The position moves even when the count runs past the end, so that reads after it fail as
    // well.
    at_ += count;
  }

 private:
  WORD Peek() const {
    WORD value;
    std::memcpy(&value, data_ + at_, sizeof value);
    return value;
  }
  template <typename T>
  T Take() {
    T value{};
    // On failure the position stays put and the zero value is returned; ok() is what tells this
    // zero from a real one.
    if (at_ + sizeof value > size_) {
      ok_ = false;
      return value;
    }
    // Copied rather than read through a cast pointer, because a DWORD may start at an offset that
    // is not a multiple of four.
    std::memcpy(&value, data_ + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }

  // Not owned. It points into the loaded resource, which must outlive the reader.
  const BYTE* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// Turns the number by which a template may name a standard window class into the name used in the
// table. An unknown number becomes text such as "#144", which matches no row and so appears in the
// failure message.
std::string ClassOrdinalName(int ordinal) {
  switch (ordinal) {
    case 0x80:
      return "Button";
    case 0x81:
      return "Edit";
    case 0x82:
      return "Static";
    case 0x83:
      return "ListBox";
    case 0x84:
      return "ScrollBar";
    case 0x85:
      return "ComboBox";
    default:
      return "#" + std::to_string(ordinal);
  }
}

// Reads the fields strictly in the order in which the resource stores them. Fields that are not
// compared must still be read, since each read moves the cursor to the next one.
Template ReadTemplate(HINSTANCE instance, int id) {
  Template result;
  HRSRC found = FindResourceA(instance, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(5));  // RT_DIALOG
  HGLOBAL loaded = found ? LoadResource(instance, found) : nullptr;
  const BYTE* data = loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
  if (!data) return result;
  TemplateReader in(data, SizeofResource(instance, found));
  // The two reads happen from left to right: first the version, then the signature. Returning here
  // leaves valid false, which CheckDialog reports as one failure.
  if (in.Word() != 1 || in.Word() != 0xFFFF) return result;  // DIALOGEX only
  in.Dword();                                                // help
  in.Dword();                                                // extended style
  result.style = in.Dword();
  int count = in.Word();
  // The dialog's own x and y are passed over; CheckDialog tests instead that the window is
  // centred.
  in.Short();
  in.Short();
  result.cx = in.Short();
  result.cy = in.Short();
  in.NameOrOrdinal(nullptr);  // menu
  in.NameOrOrdinal(nullptr);  // class
  result.caption = in.Text();
  // These fields are present only when the style has this bit. Reading them without it would take
  // the first control's bytes for a font.
  if (result.style & DS_SETFONT) {
    result.points = in.Word();
    in.Word();   // weight
    in.Skip(2);  // italic, character set
    result.font = in.Text();
  }
  // The count comes from the resource, so ok() also ends the loop when the data runs out before
  // all the announced controls were read.
  for (int i = 0; i < count && in.ok(); ++i) {
    // Each item starts on a four-byte boundary, while the font name or the creation data before it
    // can end anywhere.
    in.Align(4);
    TemplateItem item;
    in.Dword();  // help
    in.Dword();  // extended style
    item.style = in.Dword();
    item.x = in.Short();
    item.y = in.Short();
    item.cx = in.Short();
    item.cy = in.Short();
    item.id = static_cast<int>(in.Dword());
    int class_ordinal = -1;
    item.window_class = in.NameOrOrdinal(&class_ordinal);
    // A class given by number left window_class empty, so the name is filled in here; a class
    // given by name, such as SysMonthCal32, is kept as read.
    if (class_ordinal >= 0) item.window_class = ClassOrdinalName(class_ordinal);
    item.text = in.NameOrOrdinal(&item.text_ordinal);
    // The word is the byte count of the data that follows it. The inner read comes first, so the
    // skip starts after the count.
    in.Skip(in.Word());  // creation data
    result.items.push_back(item);
  }
  result.valid = in.ok();
  return result;
}

// Counts differences, not dialogs, over the whole run. Fail adds to it, and main turns it into the
// exit code.
int failures = 0;

// Records a difference and returns, so one run lists as many differences as it can find instead of
// stopping at the first.
void Fail(const ExpectedDialog& dialog, const char* what, const std::string& detail) {
  ++failures;
  std::printf("FAIL dialog %d: %s: %s\n", dialog.id, what, detail.c_str());
}

std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
  return text;
}

// Gives position and size rather than edges: left 7, top 18, right 143, bottom 44 prints as "7,18
// 136x26".
std::string Describe(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + " " +
         std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top);
}

// The bits of a style that say which kind of control it is, and so must be equal.
DWORD KindMask(const char* window_class) {
  // Within this mask the types are numbers, not separate flags. BS_PUSHBUTTON and SS_LEFT are 0,
  // so a test for missing bits would accept any other type in their place.
  if (lstrcmpiA(window_class, "Button") == 0) return BS_TYPEMASK;
  if (lstrcmpiA(window_class, "Static") == 0) return SS_TYPEMASK;
  // With an empty mask both sides of the comparison are 0, so other classes pass the kind test.
  return 0;
}

// Bits a control changes on its own once it exists: a list box shows its scroll bar only when
// its items need one, and an edit or a list box in a dialog draws its border as a sunken
// client edge instead.
constexpr DWORD kLiveBits = WS_BORDER | WS_VSCROLL | WS_HSCROLL;

INT_PTR CALLBACK QuietDialog(HWND, UINT message, WPARAM, LPARAM) {
  // True for WM_INITDIALOG lets the dialog manager set the initial focus; false for the rest
  // leaves default handling in place. Nothing is filled in, so the controls still show what the
  // template gave them.
  return message == WM_INITDIALOG;
}

void CheckTemplateItem(const ExpectedDialog& dialog, const std::string& where,
                       const TemplateItem& item, const ExpectedControl& want) {
  // The resource holds an unsigned 32-bit identifier, and -1 may be stored there as 65535. Cut to
  // a short, 65535 becomes -1 and matches the row.
  if (item.id != want.id && static_cast<short>(item.id) != want.id)
    Fail(dialog, where.c_str(), "template identifier " + std::to_string(item.id));
  if (lstrcmpiA(item.window_class.c_str(), want.window_class) != 0)
    Fail(dialog, where.c_str(), "template class " + item.window_class);
  if (item.style != want.style)
    Fail(dialog, where.c_str(), "template style " + Hex(item.style) + ", not " + Hex(want.style));
  if (item.x != want.x || item.y != want.y || item.cx != want.cx || item.cy != want.cy)
    Fail(dialog, where.c_str(),
         "template at " + std::to_string(item.x) + "," + std::to_string(item.y) + " " +
             std::to_string(item.cx) + "x" + std::to_string(item.cy) + " dialog units");
  // The number test matters for rows whose text is "": a title given by number leaves item.text
  // empty and would otherwise match.
  if (want.text && (item.text_ordinal >= 0 || item.text != want.text))
    Fail(dialog, where.c_str(), "template text \"" + item.text + "\"");
  // A row without a picture expects -1, the value that text_ordinal keeps when the title is no
  // number.
  if (!want.text && item.text_ordinal != (want.image ? want.image : -1))
    Fail(dialog, where.c_str(), "template picture " + std::to_string(item.text_ordinal));
}

void CheckControl(const ExpectedDialog& dialog, HWND window, HWND control, const std::string& where,
                  const ExpectedControl& want) {
  // Cutting to 16 bits and extending the sign makes 65535 and -1 the same, as for the template's
  // identifier.
  int id = static_cast<int>(static_cast<short>(GetDlgCtrlID(control)));
  if (id != want.id) Fail(dialog, where.c_str(), "identifier " + std::to_string(id));

  char window_class[64] = {};
  GetClassNameA(control, window_class, sizeof window_class);
  if (lstrcmpiA(window_class, want.window_class) != 0)
    Fail(dialog, where.c_str(), std::string("class ") + window_class);

  if (want.text) {
    char text[256] = {};
    GetWindowTextA(control, text, sizeof text);
    if (std::strcmp(text, want.text) != 0)
      Fail(dialog, where.c_str(), std::string("text \"") + text + "\"");
  }

  DWORD style = static_cast<DWORD>(GetWindowLongA(control, GWL_STYLE));
  DWORD ex_style = static_cast<DWORD>(GetWindowLongA(control, GWL_EXSTYLE));
  DWORD kind = KindMask(want.window_class);
  // The bits that a live control may drop are not demanded here; for the border there is a
  // separate test below.
  DWORD required = want.style & ~kLiveBits;
  if ((style & required) != required)
    Fail(dialog, where.c_str(), "style " + Hex(style) + " lacks " + Hex(required & ~style));
  if ((style & kind) != (want.style & kind))
    Fail(dialog, where.c_str(), "kind " + Hex(style & kind) + ", not " + Hex(want.style & kind));
  // Visibility and the disabled state must match in both directions. A visible label yields
  // WS_DISABLED here, so it must not be disabled; the hidden row 1053 yields both bits, so it must
  // not be visible either.
  DWORD absent = want.absent | (~want.style & (WS_VISIBLE | WS_DISABLED));
  if (style & absent)
    Fail(dialog, where.c_str(), "style " + Hex(style) + " has " + Hex(style & absent));
  // Either form of border is enough: the plain style bit or the sunken client edge.
  if ((want.style & WS_BORDER) && !(style & WS_BORDER) && !(ex_style & WS_EX_CLIENTEDGE))
    Fail(dialog, where.c_str(), "no border");
  // A password character of 0 means that the edit control displays what is typed, whatever its
  // style says.
  if (lstrcmpiA(want.window_class, "Edit") == 0 && (want.style & ES_PASSWORD) &&
      SendMessageA(control, EM_GETPASSWORDCHAR, 0, 0) == 0)
    Fail(dialog, where.c_str(), "the typed characters are shown");

  int image_width = 0, image_height = 0;
  // KindMask returns SS_TYPEMASK for the Static class, so the first half of the test keeps other
  // classes out. The second half picks out the bitmap controls among them.
  if (kind == SS_TYPEMASK && (want.style & SS_TYPEMASK) == SS_BITMAP) {
    HBITMAP image = reinterpret_cast<HBITMAP>(SendMessageA(control, STM_GETIMAGE, IMAGE_BITMAP, 0));
    BITMAP info{};
    // Without a picture both sizes stay 0, which is just what a row without picture sizes expects.
    if (image && GetObjectA(image, sizeof info, &info)) {
      image_width = info.bmWidth;
      image_height = info.bmHeight;
    }
    if (image_width != want.image_width || image_height != want.image_height)
      Fail(dialog, where.c_str(),
           "picture " + std::to_string(image_width) + "x" + std::to_string(image_height));
  }

  // The dialog manager turns each of x, y, width and height into pixels on its own.
  RECT expected{want.x, want.y, want.cx, want.cy};
  // The rectangle holds width and height in place of right and bottom, so that each is rounded by
  // itself. With a base unit 6 pixels wide, x 7 gives 11 and width 223 gives 335, so the right
  // edge is 346; converting the edge 230 directly would give 345.
  MapDialogRect(window, &expected);
  expected.right += expected.left;
  expected.bottom += expected.top;
  // Only the extent changes to pixels; the corner still comes from dialog units. The banner, which
  // has SS_REALSIZECONTROL, keeps the template's size and does not come here.
  if (want.size == Size::kImage) {
    expected.right = expected.left + want.image_width;
    expected.bottom = expected.top + want.image_height;
  }
  RECT actual;
  GetWindowRect(control, &actual);
  // Converts from screen to client coordinates, the ones used by the expected rectangle. A RECT is
  // passed as its two corner points, hence the 2.
  MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&actual), 2);
  if (!EqualRect(&expected, &actual))
    Fail(dialog, where.c_str(), "at " + Describe(actual) + ", not " + Describe(expected));
}

// Checks the resource first and then a window created from it. The created window alone would not
// do, since live controls alter some of their style bits. Only a missing template or a failed
// creation ends the check early.
void CheckDialog(HINSTANCE instance, const ExpectedDialog& want) {
  Template form = ReadTemplate(instance, want.id);
  if (!form.valid) {
    Fail(want, "template", "missing or not a DIALOGEX");
    return;
  }
  if (form.caption != want.caption) Fail(want, "template caption", "\"" + form.caption + "\"");
  if (form.style != want.style)
    Fail(want, "template style", Hex(form.style) + ", not " + Hex(want.style));
  if (form.font != want.font || form.points != want.points)
    Fail(want, "template font", form.font + " " + std::to_string(form.points));
  if (form.cx != want.cx || form.cy != want.cy)
    Fail(want, "template size", std::to_string(form.cx) + "x" + std::to_string(form.cy));
  // A wrong count does not end the check; the loop over the controls guards its index against both
  // lists.
  if (form.items.size() != want.controls.size())
    Fail(want, "template controls",
         std::to_string(form.items.size()) + ", not " + std::to_string(want.controls.size()));

  // Created without an owner and not shown: none of the dialog styles in the table has WS_VISIBLE.
  HWND window = CreateDialogParamA(instance, MAKEINTRESOURCEA(want.id), nullptr, QuietDialog, 0);
  if (!window) {
    Fail(want, "create", "error " + std::to_string(GetLastError()));
    return;
  }
  char caption[256] = {};
  GetWindowTextA(window, caption, sizeof caption);
  if (std::strcmp(caption, want.caption) != 0)
    Fail(want, "caption", std::string("\"") + caption + "\"");

  DWORD style = static_cast<DWORD>(GetWindowLongA(window, GWL_STYLE));
  DWORD required = want.style & ~DS_SETFONT;
  if ((style & required) != required)
    Fail(want, "style", Hex(style) + " lacks " + Hex(required & ~style));

  HFONT font = reinterpret_cast<HFONT>(SendMessageA(window, WM_GETFONT, 0, 0));
  LOGFONTA face{};
  if (!font || !GetObjectA(font, sizeof face, &face)) {
    Fail(want, "font", "none");
  } else {
    HDC screen = GetDC(nullptr);
    // Negative because a font height below zero means character height without internal leading.
    // At 96 dots per inch, 12 points give -16, and 8 points give 10.67, rounded to -11.
    int height = -MulDiv(want.points, GetDeviceCaps(screen, LOGPIXELSY), 72);
    ReleaseDC(nullptr, screen);
    if (std::strcmp(face.lfFaceName, want.font) != 0 || face.lfHeight != height)
      Fail(want, "font",
           std::string(face.lfFaceName) + " height " + std::to_string(face.lfHeight) + ", not " +
               want.font + " height " + std::to_string(height));
  }

  RECT expected{0, 0, want.cx, want.cy};
  MapDialogRect(window, &expected);
  RECT client;
  GetClientRect(window, &client);
  if (!EqualRect(&expected, &client))
    Fail(want, "size", Describe(client) + ", not " + Describe(expected));

  // Centred on the work area.
  RECT frame, work;
  GetWindowRect(window, &frame);
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  // The difference of the two sums is twice the distance between the centres, so the limit of 2
  // allows one pixel. A window 301 wide on a work area from 0 to 1024 may lie from 361 to 662,
  // which gives -1.
  long dx = (frame.left + frame.right) - (work.left + work.right);
  long dy = (frame.top + frame.bottom) - (work.top + work.bottom);
  if (dx < -2 || dx > 2 || dy < -2 || dy > 2)
    Fail(want, "centre", "window at " + Describe(frame) + " on work area " + Describe(work));

  std::size_t row = 0;
  // Walks the child windows from the top of the Z order. The dialog manager creates the controls
  // so that this is the template's order, which lets one index serve the table, the template and
  // the windows.
  for (HWND control = GetWindow(window, GW_CHILD); control;
       control = GetWindow(control, GW_HWNDNEXT), ++row) {
    // Leaving the loop here keeps the index inside the table. As row then equals the table's size,
    // the test for too few controls below does not report the dialog again.
    if (row >= want.controls.size()) {
      Fail(want, "controls", "more than the " + std::to_string(want.controls.size()) + " listed");
      break;
    }
    const ExpectedControl& expected_control = want.controls[row];
    std::string where =
        "control " + std::to_string(expected_control.id) + " (row " + std::to_string(row) + ")";
    if (row < form.items.size()) CheckTemplateItem(want, where, form.items[row], expected_control);
    CheckControl(want, window, control, where, expected_control);
  }
  if (row < want.controls.size())
    Fail(want, "controls", std::to_string(row) + " of " + std::to_string(want.controls.size()));
  DestroyWindow(window);
}

// Keeps handling messages for at least the given time, so that windows can paint. The unsigned
// subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it gives 32.
void Pump(DWORD ms) {
  DWORD start = GetTickCount();
  while (GetTickCount() - start < ms) {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    Sleep(20);
  }
}

// Saves what the screen shows inside `window`'s frame as a 24-bit bitmap file.
bool SaveScreenshot(HWND window, const std::string& path) {
  RECT frame;
  GetWindowRect(window, &frame);
  int width = frame.right - frame.left, height = frame.bottom - frame.top;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  // A positive height stores the bottom row first, the usual order in a bitmap file, so the pixels
  // can be written out as they are.
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP picture = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool saved = false;
  if (picture) {
    HGDIOBJ old = SelectObject(memory, picture);
    // Copies from the screen and not from the window, so anything lying over the window is in the
    // picture too.
    BitBlt(memory, 0, 0, width, height, screen, frame.left, frame.top, SRCCOPY);
    // GDI may queue drawing calls. The pixels are read directly through `bits` below, so the copy
    // must be finished first.
    GdiFlush();
    // The bitmap has to be out of the device context before DeleteObject can free it.
    SelectObject(memory, old);
    // Rows in the file are padded to a multiple of four bytes: a width of 5 needs 15 bytes and
    // takes 16.
    DWORD row = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
    DWORD size = row * static_cast<DWORD>(height);
    BITMAPFILEHEADER header{};
    header.bfType = 0x4D42;
    header.bfOffBits = sizeof header + sizeof info.bmiHeader;
    header.bfSize = header.bfOffBits + size;
    info.bmiHeader.biSizeImage = size;
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
      saved = std::fwrite(&header, sizeof header, 1, file) == 1 &&
              std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, file) == 1 &&
              std::fwrite(bits, size, 1, file) == 1;
      // fclose stands first so that the file is closed even after a failed write, and an error
      // that shows up only on closing counts as well.
      saved = std::fclose(file) == 0 && saved;
    }
    // This also frees the memory behind `bits`, so it must come after the writing.
    DeleteObject(picture);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return saved;
}

// Fills the controls that the program fills when it shows the dialog, so the pictures look
// like the running program.
void FillLikeTheProgram(HINSTANCE instance, HWND window, int id) {
  if (id == IDD_MAIN) {
    HBITMAP link = LoadBitmapA(instance, MAKEINTRESOURCEA(IDB_USB));
    SendDlgItemMessageA(window, IDC_CONNECTION_ICON, STM_SETIMAGE, IMAGE_BITMAP,
                        reinterpret_cast<LPARAM>(link));
    SetDlgItemTextA(window, IDC_PHONE_TYPE, "Android");
    SetDlgItemTextA(window, IDC_CONNECTION_TEXT, "USB");
  } else if (id == IDD_CHOOSER) {
    // The list is unsorted, so the order of these two calls is the order on screen.
    SendDlgItemMessageA(window, IDC_DEVICE_LIST, LB_ADDSTRING, 0,
                        reinterpret_cast<LPARAM>("BlackBerry"));
    SendDlgItemMessageA(window, IDC_DEVICE_LIST, LB_ADDSTRING, 0,
                        reinterpret_cast<LPARAM>("Android"));
  } else if (id == IDD_PASSWORD) {
    SetDlgItemTextA(window, IDC_ATTEMPTS, "3");
  } else if (id == IDD_DEVICE_PICKER) {
    SendDlgItemMessageA(window, IDC_DEVICE_LIST, LB_ADDSTRING, 0,
                        reinterpret_cast<LPARAM>("Unknown Device"));
  }
}

// Returns how many pictures were written. A dialog that cannot be created or saved lowers the
// number, and main compares it with the size of the table.
int TakeScreenshots(HINSTANCE instance, const std::string& folder) {
  int saved = 0;
  for (const ExpectedDialog& dialog : ExpectedDialogs()) {
    HWND window =
        CreateDialogParamA(instance, MAKEINTRESOURCEA(dialog.id), nullptr, QuietDialog, 0);
    if (!window) continue;
    FillLikeTheProgram(instance, window, dialog.id);
    ShowWindow(window, SW_SHOW);
    // Brought to the front because the picture is taken from the screen, where another window
    // could cover the dialog.
    SetForegroundWindow(window);
    UpdateWindow(window);
    // Gives the dialog time to appear and paint before the copy.
    Pump(400);
    // The folder must exist already; opening the file does not create it.
    std::string path = folder + "\\dialog-" + std::to_string(dialog.id) + ".bmp";
    if (SaveScreenshot(window, path)) {
      ++saved;
      std::printf("%s\n", path.c_str());
    } else {
      std::printf("could not save %s\n", path.c_str());
    }
    DestroyWindow(window);
    // Lets the closed dialog disappear from the screen before the next one is captured.
    Pump(100);
  }
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  // The templates and bitmaps are looked up in this executable itself, so it must be linked with
  // the resources.
  HINSTANCE instance = GetModuleHandleA(nullptr);
  INITCOMMONCONTROLSEX classes{sizeof classes, ICC_WIN95_CLASSES | ICC_DATE_CLASSES};
  // Registers the month calendar class used by the history dialog. This must come before the
  // checks, since a dialog with an unregistered control class normally cannot be created.
  InitCommonControlsEx(&classes);

  std::vector<ExpectedDialog> dialogs = ExpectedDialogs();
  std::size_t controls = 0;
  for (const ExpectedDialog& dialog : dialogs) {
    CheckDialog(instance, dialog);
    controls += dialog.controls.size();
  }
  // Any other arguments are ignored, and the run then only checks.
  if (argc == 3 && std::strcmp(argv[1], "--screenshots") == 0) {
    int saved = TakeScreenshots(instance, argv[2]);
    // Adds a single failure however many pictures are missing.
    if (saved != static_cast<int>(dialogs.size())) ++failures;
  }
  if (failures) {
    std::printf("%d difference(s) from the dialog table\n", failures);
    // The exit code is 1 whatever the number of differences; the count is only printed.
    return 1;
  }
  std::printf(
      "%zu dialogs, %zu controls: identifiers, classes, texts, styles and positions "
      "as the table says\n",
      dialogs.size(), controls);
  return 0;
}

// The program's resources: dialog 102 and icon 128.
#include "layer/pocket.h"
#include "resource.h"

namespace {

using pocket::control_kind;

// Constant tables describing one dialog and one icon, linked by pointers from the innermost rows
// up to program_resources, the single entry point for lookups. Each level stores a pointer and an
// element count taken with sizeof, so a row added to a table is counted without further edits. The
// arrays have static lifetime, so pointers into them stay valid while the program runs.
constexpr unsigned EDIT_STYLE = pocket::STYLE_BORDER | pocket::STYLE_TAB_STOP | pocket::STYLE_AUTO_HSCROLL;

// Position and size are in dialog units. Order matters: the terminal backend's scripted mode
// presses the first push button it finds, and the tests compare the controls row by row.
const pocket::control_template dialog_controls[] = {
    {control_kind::edit, IDC_EDIT1, "", 18, 7, 85, 14, EDIT_STYLE},
    {control_kind::edit, IDC_EDIT2, "", 18, 31, 83, 15, EDIT_STYLE},
    {control_kind::push_button, IDC_AHOST, "Ahost", 38, 54, 37, 16, pocket::STYLE_TAB_STOP},
};

const pocket::dialog_template dialogs[] = {
    {IDD_VAROPOCKETPC_DIALOG, "varoPocketPc", 0, 0, 123, 94,
     pocket::STYLE_POPUP | pocket::STYLE_VISIBLE | pocket::STYLE_CAPTION_OK | pocket::STYLE_APP_WINDOW, 8, "System",
     dialog_controls, sizeof dialog_controls / sizeof dialog_controls[0]},
};

// A globe on a blue tile.
const pocket::palette_entry icon_palette[] = {
    {'.', 0x00000000}, {'d', 0xFF163A73}, {'b', 0xFF2F6BC4}, {'w', 0xFFFFFFFF}, {'l', 0xFF9CD3F5},
};

// Each character is a key into icon_palette. There must be exactly 32 strings of 32 characters,
// and a new letter needs a palette entry first.
const char *const icon_32[] = {
    "....dddddddddddddddddddddddd....",
    "...dddbbbbbbbbbbbbbbbbbbbbddd...",
    "..dbbbbbbbbbbbbbbbbbbbbbbbbbbd..",
    ".dbbbbbbbbbbbbbbbbbbbbbbbbbbbbd.",
    "ddbbbbbbbbbbwwwwwwwwbbbbbbbbbbdd",
    "ddbbbbbbbbwwwwwllwwwwwbbbbbbbbdd",
    "dbbbbbbbwwwlwwllllwwlwwwbbbbbbbd",
    "dbbbbbbwwllwwllllllwwllwwbbbbbbd",
    "dbbbbbwwlllwllllllllwlllwwbbbbbd",
    "dbbbbbwllllwllllllllwllllwbbbbbd",
    "dbbbbwwwwwwwwwwwwwwwwwwwwwwbbbbd",
    "dbbbbwllllwllllllllllwllllwbbbbd",
    "dbbbwwllllwllllllllllwllllwwbbbd",
    "dbbbwwllllwllllllllllwllllwwbbbd",
    "dbbbwlllllwllllllllllwlllllwbbbd",
    "dbbbwlllllwllllllllllwlllllwbbbd",
    "dbbbwlllllwllllllllllwlllllwbbbd",
    "dbbbwlllllwllllllllllwlllllwbbbd",
    "dbbbwwllllwllllllllllwllllwwbbbd",
    "dbbbwwllllwllllllllllwllllwwbbbd",
    "dbbbbwllllwllllllllllwllllwbbbbd",
    "dbbbbwwwwwwwwwwwwwwwwwwwwwwbbbbd",
    "dbbbbbwllllwllllllllwllllwbbbbbd",
    "dbbbbbwwlllwllllllllwlllwwbbbbbd",
    "dbbbbbbwwllwwllllllwwllwwbbbbbbd",
    "dbbbbbbbwwwlwwllllwwlwwwbbbbbbbd",
    "ddbbbbbbbbwwwwwllwwwwwbbbbbbbbdd",
    "ddbbbbbbbbbbwwwwwwwwbbbbbbbbbbdd",
    ".dbbbbbbbbbbbbbbbbbbbbbbbbbbbbd.",
    "..dbbbbbbbbbbbbbbbbbbbbbbbbbbd..",
    "...dddbbbbbbbbbbbbbbbbbbbbddd...",
    "....dddddddddddddddddddddddd....",
};

const char *const icon_16[] = {
    "..dddddddddddd..",
    ".ddbbbbbbbbbbdd.",
    "ddbbbwwwwwwbbbdd",
    "dbbbwlwllwlwbbbd",
    "dbbwlwllllwlwbbd",
    "dbwllwllllwllwbd",
    "dbwllwllllwllwbd",
    "dbwllllllllllwbd",
    "dbwllllllllllwbd",
    "dbwllwllllwllwbd",
    "dbwllwllllwllwbd",
    "dbbwlwllllwlwbbd",
    "dbbbwlwllwlwbbbd",
    "ddbbbwwwwwwbbbdd",
    ".ddbbbbbbbbbbdd.",
    "..dddddddddddd..",
};

// The sizes 32 and 16 are written by hand and must match the pixel arrays, since readers use them
// as both row count and row length. Both images share one palette, and the larger comes first, as
// the tests expect.
const pocket::icon_image icon_images[] = {
    {32, icon_32, icon_palette, sizeof icon_palette / sizeof icon_palette[0]},
    {16, icon_16, icon_palette, sizeof icon_palette / sizeof icon_palette[0]},
};

const pocket::icon_resource icons[] = {
    {IDR_MAINFRAME, icon_images, sizeof icon_images / sizeof icon_images[0]},
};

}  // namespace

namespace pocket {

// Being const, this has external linkage only if an earlier declaration made it extern.
const resource_table program_resources = {dialogs, sizeof dialogs / sizeof dialogs[0], icons,
                                          sizeof icons / sizeof icons[0]};

}  // namespace pocket

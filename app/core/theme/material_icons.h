#pragma once

// Glyphs of the Material Icons font (fonts-material-design-icons-iconfont) by their icon names. The code points
// come from the font's own ligature table (tests/tools/material_icon_names.py lists every name).

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QString>

class QPainter;

enum class Icon : char16_t {
    phoneIphone = 0xE325, // phone_iphone
    smartphone = 0xE32C, // smartphone
    photoLibrary = 0xE413, // photo_library
    photo = 0xE410, // photo
    image = 0xE3F4, // image
    videocam = 0xE04B, // videocam
    movie = 0xE02C, // movie
    favorite = 0xE87D, // favorite
    favoriteBorder = 0xE87E, // favorite_border
    visibility = 0xE8F4, // visibility
    visibilityOff = 0xE8F5, // visibility_off
    collectionsBookmark = 0xE431, // collections_bookmark
    swapVerticalCircle = 0xE8D6, // swap_vertical_circle
    swapHoriz = 0xE8D4, // swap_horiz
    swapVert = 0xE8D5, // swap_vert
    settings = 0xE8B8, // settings
    info = 0xE88E, // info
    infoOutline = 0xE88F, // info_outline
    lightMode = 0xE518, // light_mode
    darkMode = 0xE51C, // dark_mode
    brightnessAuto = 0xE1AB, // brightness_auto
    translate = 0xE8E2, // translate
    check = 0xE5CA, // check
    checkCircle = 0xE86C, // check_circle
    checkCircleOutline = 0xE92D, // check_circle_outline
    error = 0xE000, // error
    errorOutline = 0xE001, // error_outline
    warning = 0xE002, // warning
    warningAmber = 0xF083, // warning_amber
    usb = 0xE1E0, // usb
    usbOff = 0xE4FA, // usb_off
    refresh = 0xE5D5, // refresh
    arrowForward = 0xE5C8, // arrow_forward
    arrowBack = 0xE5C4, // arrow_back
    download = 0xF090, // download
    downloading = 0xF001, // downloading
    storage = 0xE1DB, // storage
    batteryChargingFull = 0xE1A3, // battery_charging_full
    systemUpdate = 0xE62A, // system_update
    medicalInformation = 0xEBED, // medical_information
    openInNew = 0xE89E, // open_in_new
    bolt = 0xEA0B, // bolt
    schedule = 0xE8B5, // schedule
    lock = 0xE897, // lock
    lockOpen = 0xE898, // lock_open
    key = 0xE73C, // key
    backup = 0xE864, // backup
    folder = 0xE2C7, // folder
    folderOpen = 0xE2C8, // folder_open
    deleteBin = 0xE872, // delete
    deleteForever = 0xE92B, // delete_forever
    cleaningServices = 0xF0FF, // cleaning_services
    cloudOff = 0xE2C1, // cloud_off
    filterAlt = 0xEF4F, // filter_alt
    filterAltOff = 0xEB32, // filter_alt_off
    sort = 0xE164, // sort
    gridView = 0xE9B0, // grid_view
    motionPhotosOn = 0xE9C1, // motion_photos_on
    playArrow = 0xE037, // play_arrow
    pause = 0xE034, // pause
    stop = 0xE047, // stop
    block = 0xE14B, // block
    cancel = 0xE5C9, // cancel
    search = 0xE8B6, // search
    selectAll = 0xE162, // select_all
    checkBox = 0xE834, // check_box
    checkBoxOutlineBlank = 0xE835, // check_box_outline_blank
    keyboard = 0xE312, // keyboard
    chevronLeft = 0xE5CB, // chevron_left
    chevronRight = 0xE5CC, // chevron_right
    close = 0xE5CD, // close
    contentCopy = 0xE14D, // content_copy
    terminal = 0xEB8E, // terminal
    palette = 0xE40A, // palette
    restartAlt = 0xF053, // restart_alt
    sync = 0xE627, // sync
    mail = 0xE158, // mail
    send = 0xE163, // send
    language = 0xE894, // language
    globe = 0xE80B, // public
    verified = 0xEF76, // verified
    desktopWindows = 0xE30C, // desktop_windows
    copyright = 0xE90C, // copyright
    autoAwesome = 0xE65F, // auto_awesome
    expandMore = 0xE5CF, // expand_more
    expandLess = 0xE5CE, // expand_less
    calendarMonth = 0xEBCC, // calendar_month
    event = 0xE878, // event
    clear = 0xE14C, // clear
    memory = 0xE322, // memory
    newReleases = 0xE031, // new_releases
    engineering = 0xEA3D, // engineering
    construction = 0xEA3C, // construction
    linkOff = 0xE16F, // link_off
    photoSizeSelectSmall = 0xE434, // photo_size_select_small
    photoSizeSelectLarge = 0xE433, // photo_size_select_large
    brokenImage = 0xE3AD, // broken_image
    imageNotSupported = 0xF116, // image_not_supported
    fullscreen = 0xE5D0, // fullscreen
    fullscreenExit = 0xE5D1, // fullscreen_exit
    zoomIn = 0xE8FF, // zoom_in
    zoomOut = 0xE900, // zoom_out
    volumeUp = 0xE050, // volume_up
    volumeOff = 0xE04F, // volume_off
    hourglassEmpty = 0xE88B, // hourglass_empty
    locationOn = 0xE0C8, // location_on
    label = 0xE892, // label
    tune = 0xE429, // tune
    done = 0xE876, // done
    moreVert = 0xE5D4, // more_vert
    add = 0xE145, // add
    remove = 0xE15B, // remove
    verifiedUser = 0xE8E8, // verified_user
    downloadDone = 0xF091, // download_done
    filter = 0xE3D3, // filter
    accountTree = 0xE97A, // account_tree
    fileCopy = 0xE173, // file_copy
};

namespace MaterialIcons {

// "Material Icons".
QString family();
// The icon font at a pixel size.
QFont font(double pixelSize);
// The one-character text that draws the icon in that font.
QString text(Icon icon);
// Draws the icon centred in rect, pixelSize high, in colour.
void paint(QPainter &painter, const QRectF &rect, Icon icon, const QColor &color, double pixelSize);
// The icon as an image, for Qt's own controls (buttons, menus).
QPixmap pixmap(Icon icon, const QColor &color, int pixelSize, qreal devicePixelRatio = 1.0);
QIcon icon(Icon icon, const QColor &color, int pixelSize);

} // namespace MaterialIcons

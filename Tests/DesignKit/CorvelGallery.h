#pragma once

class QWidget;

// A window that shows every component of the kit, for looking at and for the screenshot
// checks. Widgets the checks look at carry object names ("glassTint", "dotGreen", ...).
QWidget *buildCorvelGallery();

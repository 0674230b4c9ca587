// USB driver interface: URBs and the structures a client driver exchanges with the USB stack.
#pragma once
#include "usb.h"

#define USBDI_VERSION 0x00000600

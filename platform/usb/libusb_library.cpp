// libusb, opened on the first call into it (the USB transport's first look at the bus) rather
// than with the platform layer.
#include <libusb.h>

#include "platform/base/lazy_library.h"

namespace {

platform::LazyLibrary& Usb() {
  static platform::LazyLibrary lib(QEL_LIBUSB_SONAME);
  return lib;
}

}  // namespace

QEL_LAZY_FUNCTION(Usb(), struct libusb_transfer*, libusb_alloc_transfer, (int iso_packets), (iso_packets))
QEL_LAZY_FUNCTION(Usb(), int, libusb_cancel_transfer, (struct libusb_transfer* transfer), (transfer))
QEL_LAZY_FUNCTION(Usb(), int, libusb_claim_interface, (libusb_device_handle* dev_handle, int interface_number),
                  (dev_handle, interface_number))
QEL_LAZY_FUNCTION(Usb(), void, libusb_close, (libusb_device_handle* dev_handle), (dev_handle))
QEL_LAZY_FUNCTION(Usb(), int, libusb_control_transfer,
                  (libusb_device_handle* dev_handle, uint8_t request_type, uint8_t bRequest, uint16_t wValue,
                   uint16_t wIndex, unsigned char* data, uint16_t wLength, unsigned int timeout),
                  (dev_handle, request_type, bRequest, wValue, wIndex, data, wLength, timeout))
QEL_LAZY_FUNCTION(Usb(), void, libusb_exit, (libusb_context* ctx), (ctx))
QEL_LAZY_FUNCTION(Usb(), void, libusb_free_config_descriptor, (struct libusb_config_descriptor* config), (config))
QEL_LAZY_FUNCTION(Usb(), void, libusb_free_device_list, (libusb_device** list, int unref_devices),
                  (list, unref_devices))
QEL_LAZY_FUNCTION(Usb(), void, libusb_free_transfer, (struct libusb_transfer* transfer), (transfer))
QEL_LAZY_FUNCTION(Usb(), int, libusb_get_active_config_descriptor,
                  (libusb_device* dev, struct libusb_config_descriptor** config), (dev, config))
QEL_LAZY_FUNCTION(Usb(), uint8_t, libusb_get_bus_number, (libusb_device* dev), (dev))
QEL_LAZY_FUNCTION(Usb(), libusb_device*, libusb_get_device, (libusb_device_handle* dev_handle), (dev_handle))
QEL_LAZY_FUNCTION(Usb(), int, libusb_get_device_descriptor,
                  (libusb_device* dev, struct libusb_device_descriptor* desc), (dev, desc))
QEL_LAZY_FUNCTION(Usb(), ssize_t, libusb_get_device_list, (libusb_context* ctx, libusb_device*** list), (ctx, list))
QEL_LAZY_FUNCTION(Usb(), int, libusb_get_port_numbers,
                  (libusb_device* dev, uint8_t* port_numbers, int port_numbers_len),
                  (dev, port_numbers, port_numbers_len))
QEL_LAZY_FUNCTION(Usb(), int, libusb_handle_events_timeout_completed,
                  (libusb_context* ctx, struct timeval* tv, int* completed), (ctx, tv, completed))
QEL_LAZY_FUNCTION(Usb(), int, libusb_init, (libusb_context** ctx), (ctx))
QEL_LAZY_FUNCTION(Usb(), void, libusb_interrupt_event_handler, (libusb_context* ctx), (ctx))
QEL_LAZY_FUNCTION(Usb(), int, libusb_open, (libusb_device* dev, libusb_device_handle** dev_handle), (dev, dev_handle))
QEL_LAZY_FUNCTION(Usb(), libusb_device*, libusb_ref_device, (libusb_device* dev), (dev))
QEL_LAZY_FUNCTION(Usb(), int, libusb_release_interface, (libusb_device_handle* dev_handle, int interface_number),
                  (dev_handle, interface_number))
QEL_LAZY_FUNCTION(Usb(), int, libusb_reset_device, (libusb_device_handle* dev_handle), (dev_handle))
QEL_LAZY_FUNCTION(Usb(), int, libusb_set_auto_detach_kernel_driver, (libusb_device_handle* dev_handle, int enable),
                  (dev_handle, enable))
QEL_LAZY_FUNCTION(Usb(), int, libusb_submit_transfer, (struct libusb_transfer* transfer), (transfer))
QEL_LAZY_FUNCTION(Usb(), void, libusb_unref_device, (libusb_device* dev), (dev))

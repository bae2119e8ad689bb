'''bluetoothd for the tests of the BlueZ back-end: python-dbusmock's bluez5 template, plus the
GATT and advertising managers of an adapter, and a central's reads and writes.

On top of bluez5's org.bluez.Mock methods:
  AddLeAdapter(name, alias) -> path       an adapter with GattManager1 and LEAdvertisingManager1
  FailNext(method, error name, message)   the next call of that manager method fails
  DenyPower(deny)                         setting an adapter's Powered is refused (NotAuthorized)
  Applications() -> as                    registered application roots
  Advertisements() -> a{sa{sv}}           registered advertisements and their properties
  CentralRead(device, uuid, offset) -> ay        ReadValue of the registered characteristic
  CentralWrite(device, uuid, value, type, offset) WriteValue of it ("" device: no device option)
  ReleaseAdvertisements()                 bluetoothd drops every advertisement (Release)
'''

import dbus
import dbus.exceptions

from dbusmock import mockobject
from dbusmock.templates import bluez5

BUS_NAME = bluez5.BUS_NAME
MAIN_OBJ = bluez5.MAIN_OBJ
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MOCK_IFACE = bluez5.BLUEZ_MOCK_IFACE
ADAPTER_IFACE = bluez5.ADAPTER_IFACE
GATT_MANAGER_IFACE = 'org.bluez.GattManager1'
ADV_MANAGER_IFACE = 'org.bluez.LEAdvertisingManager1'
GATT_SERVICE_IFACE = 'org.bluez.GattService1'
GATT_CHRC_IFACE = 'org.bluez.GattCharacteristic1'
ADV_IFACE = 'org.bluez.LEAdvertisement1'
OBJECT_MANAGER_IFACE = 'org.freedesktop.DBus.ObjectManager'

# bluez5's own mock methods, offered by this template too.
AddAdapter = bluez5.AddAdapter
RemoveAdapter = bluez5.RemoveAdapter
AddDevice = bluez5.AddDevice
ConnectDevice = bluez5.ConnectDevice
DisconnectDevice = bluez5.DisconnectDevice

STATE = {}

if not hasattr(mockobject.DBusMockObject, 'qel_plain_set'):
    mockobject.DBusMockObject.qel_plain_set = mockobject.DBusMockObject.Set


def _reset():
    STATE.clear()
    STATE.update({'apps': {}, 'advs': {}, 'fail': {}, 'deny_power': False})


def load(mock, parameters):
    bluez5.load(mock, parameters)
    _reset()


def _error(name, message):
    return dbus.exceptions.DBusException(message, name=name)


def _take_failure(method):
    f = STATE['fail'].pop(method, None)
    return _error(f[0], f[1]) if f else None


@dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ssv', out_signature='')
def Set(self, interface_name, property_name, value):
    if STATE.get('deny_power') and interface_name == ADAPTER_IFACE and property_name == 'Powered':
        raise _error('org.bluez.Error.NotAuthorized', 'Not Authorized')
    mockobject.DBusMockObject.qel_plain_set(self, interface_name, property_name, value)


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='s')
def AddLeAdapter(self, device_name, system_name):
    path = bluez5.AddAdapter(self, device_name, system_name)
    adapter = mockobject.objects[path]
    adapter.props[GATT_MANAGER_IFACE] = {}
    adapter.props[ADV_MANAGER_IFACE] = {
        'ActiveInstances': dbus.Byte(0, variant_level=1),
        'SupportedInstances': dbus.Byte(5, variant_level=1),
    }
    return path


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='')
def FailNext(self, method, name, message):
    STATE['fail'][str(method)] = (str(name), str(message))


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def DenyPower(self, deny):
    STATE['deny_power'] = bool(deny)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def Applications(self):
    return dbus.Array(sorted(STATE['apps'].keys()), signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a{sa{sv}}')
def Advertisements(self):
    return dbus.Dictionary({p: dbus.Dictionary(a['props'], signature='sv') for p, a in STATE['advs'].items()},
                           signature='sa{sv}')


@dbus.service.method(GATT_MANAGER_IFACE, in_signature='oa{sv}', out_signature='', sender_keyword='sender',
                     async_callbacks=('ok', 'err'))
def RegisterApplication(self, path, options, sender=None, ok=None, err=None):
    failure = _take_failure('RegisterApplication')
    if failure:
        return err(failure)
    if str(path) in STATE['apps']:
        return err(_error('org.bluez.Error.AlreadyExists', 'Already Exists'))

    def reply(objects):
        services = [p for p, i in objects.items() if GATT_SERVICE_IFACE in i]
        chrcs = {}
        for p, i in objects.items():
            c = i.get(GATT_CHRC_IFACE)
            if c is None:
                continue
            if str(c.get('Service', '')) not in [str(s) for s in services]:
                return err(_error('org.bluez.Error.InvalidArguments', 'characteristic without its service'))
            chrcs[str(c['UUID']).lower()] = {'path': str(p), 'flags': [str(f) for f in c.get('Flags', [])]}
        if not services:
            return err(_error('org.bluez.Error.InvalidArguments', 'no service'))
        STATE['apps'][str(path)] = {'sender': sender, 'chrcs': chrcs, 'adapter': self.path}
        ok()

    self.connection.call_async(sender, path, OBJECT_MANAGER_IFACE, 'GetManagedObjects', '', (), reply, err,
                               timeout=10)


@dbus.service.method(GATT_MANAGER_IFACE, in_signature='o', out_signature='', sender_keyword='sender')
def UnregisterApplication(self, path, sender=None):
    if STATE['apps'].pop(str(path), None) is None:
        raise _error('org.bluez.Error.DoesNotExist', 'Does Not Exist')


@dbus.service.method(ADV_MANAGER_IFACE, in_signature='oa{sv}', out_signature='', sender_keyword='sender',
                     async_callbacks=('ok', 'err'))
def RegisterAdvertisement(self, path, options, sender=None, ok=None, err=None):
    failure = _take_failure('RegisterAdvertisement')
    if failure:
        return err(failure)
    if str(path) in STATE['advs']:
        return err(_error('org.bluez.Error.AlreadyExists', 'Already Exists'))

    def reply(props):
        if 'Type' not in props:
            return err(_error('org.bluez.Error.InvalidArguments', 'no type'))
        STATE['advs'][str(path)] = {'sender': sender, 'props': props}
        ok()

    self.connection.call_async(sender, path, dbus.PROPERTIES_IFACE, 'GetAll', 's', (ADV_IFACE,), reply, err,
                               timeout=10)


@dbus.service.method(ADV_MANAGER_IFACE, in_signature='o', out_signature='')
def UnregisterAdvertisement(self, path):
    if STATE['advs'].pop(str(path), None) is None:
        raise _error('org.bluez.Error.DoesNotExist', 'Does Not Exist')


def _find(uuid):
    for app in STATE['apps'].values():
        c = app['chrcs'].get(str(uuid).lower())
        if c:
            return app, c
    raise _error('org.bluez.Error.DoesNotExist', 'no such characteristic')


@dbus.service.method(MOCK_IFACE, in_signature='osq', out_signature='ay', async_callbacks=('ok', 'err'))
def CentralRead(self, device, uuid, offset, ok=None, err=None):
    try:
        app, c = _find(uuid)
    except dbus.exceptions.DBusException as e:
        return err(e)
    opts = dbus.Dictionary({'device': dbus.ObjectPath(device), 'offset': dbus.UInt16(offset)}, signature='sv')
    self.connection.call_async(app['sender'], c['path'], GATT_CHRC_IFACE, 'ReadValue', 'a{sv}', (opts,),
                               lambda value: ok(dbus.Array(value, signature='y')), err, timeout=10)


@dbus.service.method(MOCK_IFACE, in_signature='ssaysq', out_signature='', async_callbacks=('ok', 'err'))
def CentralWrite(self, device, uuid, value, write_type, offset, ok=None, err=None):
    try:
        app, c = _find(uuid)
    except dbus.exceptions.DBusException as e:
        return err(e)
    opts = {'type': dbus.String(write_type), 'offset': dbus.UInt16(offset)}
    if device:
        opts['device'] = dbus.ObjectPath(device)
    self.connection.call_async(app['sender'], c['path'], GATT_CHRC_IFACE, 'WriteValue', 'aya{sv}',
                               (dbus.Array(value, signature='y'), dbus.Dictionary(opts, signature='sv')),
                               lambda *_: ok(), err, timeout=10)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def ReleaseAdvertisements(self):
    advs = list(STATE['advs'].items())
    STATE['advs'].clear()
    for path, a in advs:
        self.connection.call_async(a['sender'], path, ADV_IFACE, 'Release', '', (), lambda *_: None,
                                   lambda *_: None, timeout=10)

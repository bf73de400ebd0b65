// The property keys the endpoints answer, defined once for the whole library.
#include <windows.h>
#include <wtypes.h>
#include <initguid.h>
#include <functiondiscoverykeys_devpkey.h>

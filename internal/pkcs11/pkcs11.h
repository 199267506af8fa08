#pragma once
// Token access: PKCS#11 modules from the drivers folder, token sessions, listings and scans.
#include "internal/pkcs11/binding.h"       // IWYU pragma: export
#include "internal/pkcs11/certificate.h"   // IWYU pragma: export
#include "internal/pkcs11/linux_init.h"    // IWYU pragma: export
#include "internal/pkcs11/listing.h"       // IWYU pragma: export
#include "internal/pkcs11/module_start.h"  // IWYU pragma: export
#include "internal/pkcs11/names.h"         // IWYU pragma: export
#include "internal/pkcs11/options.h"       // IWYU pragma: export
#include "internal/pkcs11/rv.h"            // IWYU pragma: export
#include "internal/pkcs11/session.h"       // IWYU pragma: export

#pragma once
/* The program's own start of a PKCS#11 module: load the library and call its C_Initialize
 * directly, before the binding looks at the module. Some token makers' modules answer the
 * binding's first C_Initialize (with CKF_OS_LOCKING_OK) badly but accept a plain
 * C_Initialize(NULL), so this start goes first and the binding then usually receives
 * CKR_CRYPTOKI_ALREADY_INITIALIZED.
 *
 * The library is loaded with RTLD_NOW | RTLD_LOCAL: with RTLD_GLOBAL the module's exported
 * C_* symbols would join the global scope and capture the calls of every module loaded after
 * it that refers to its own C_* through the PLT. The handle is never closed, so a module once
 * loaded stays mapped until the process ends. */
#include <p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Loads path and calls C_Initialize(NULL); when that answers neither CKR_OK nor
 * CKR_CRYPTOKI_ALREADY_INITIALIZED, calls it once more with CKF_OS_LOCKING_OK and takes that
 * result. CKR_FUNCTION_FAILED when the library cannot be loaded or has no C_Initialize. */
CK_RV linux_c_initialize(const char* path);

/* linux_c_initialize, also telling through *with_locking (when not NULL) whether the call that
 * decided the result passed CKF_OS_LOCKING_OK (1) or no arguments (0). A module started with
 * no arguments may assume it is never called from two threads at once. */
CK_RV orvane_p11_initialize_direct(const char* path, int* with_locking);

/* C_Finalize(NULL) through the library's own exported symbol, for a module that
 * orvane_p11_initialize_direct started but whose function list could not be had. Does not
 * load a library that is not loaded already. */
CK_RV orvane_p11_finalize_direct(const char* path);

#ifdef __cplusplus
}
#endif

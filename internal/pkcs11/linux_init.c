/*
 * Starts a PKCS#11 module by calling the C_Initialize exported by its dlopen handle, first with no
 * arguments and then with OS locking. It also finalizes that module later through a second dlopen
 * that only finds a library already mapped.
 */
#include "internal/pkcs11/linux_init.h"

#include <dlfcn.h>
#include <stddef.h>

CK_RV orvane_p11_initialize_direct(const char* path, int* with_locking) {
  /* Cleared first, so every return before the second C_Initialize reports 0. */
  if (with_locking != NULL) *with_locking = 0;
  if (path == NULL) return CKR_FUNCTION_FAILED;
  /* Deliberately never dlclose()d: see the header. */
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) return CKR_FUNCTION_FAILED;
  CK_C_Initialize init = (CK_C_Initialize)dlsym(handle, "C_Initialize");
  if (init == NULL) return CKR_FUNCTION_FAILED;

  CK_RV rv = init(NULL);
  if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) return rv;

  CK_C_INITIALIZE_ARGS args;
  args.CreateMutex = NULL;
  args.DestroyMutex = NULL;
  args.LockMutex = NULL;
  args.UnlockMutex = NULL;
  args.flags = CKF_OS_LOCKING_OK;
  args.pReserved = NULL;
  rv = init(&args);
  /* Set after the second call whatever it answered, including a failure. */
  if (with_locking != NULL) *with_locking = 1;
  return rv;
}

CK_RV linux_c_initialize(const char* path) { return orvane_p11_initialize_direct(path, NULL); }

CK_RV orvane_p11_finalize_direct(const char* path) {
  if (path == NULL) return CKR_FUNCTION_FAILED;
  /* With RTLD_NOLOAD dlopen returns NULL for a library not already mapped, so finalizing never
     loads a fresh copy. */
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == NULL) return CKR_FUNCTION_FAILED;
  CK_C_Finalize fin = (CK_C_Finalize)dlsym(handle, "C_Finalize");
  CK_RV rv = fin != NULL ? fin(NULL) : CKR_FUNCTION_FAILED;
  dlclose(handle); /* drops only the reference RTLD_NOLOAD added */
  return rv;
}

// The OpenSSL functions the TLS layer (platform/byte_stream.cpp) calls, forwarded to libssl as
// loaded on the first https connection. Hidden: a forwarder must never stand in for libssl's
// own function inside libssl. A function added to the TLS layer gets its line here.
#pragma GCC visibility push(hidden)
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/openssl_forward.h"

#define QUENLO_SSL(count, name) QUENLO_OPENSSL_FORWARD(platform::OpenSslLibrary::ssl, count, name)

QUENLO_SSL(1, ASN1_STRING_get0_data)
QUENLO_SSL(1, ASN1_STRING_length)
QUENLO_SSL(2, BIO_clear_flags)
QUENLO_SSL(1, BIO_free)
QUENLO_SSL(1, BIO_get_data)
QUENLO_SSL(0, BIO_get_new_index)
QUENLO_SSL(2, BIO_meth_new)
QUENLO_SSL(2, BIO_meth_set_create)
QUENLO_SSL(2, BIO_meth_set_ctrl)
QUENLO_SSL(2, BIO_meth_set_read)
QUENLO_SSL(2, BIO_meth_set_write)
QUENLO_SSL(1, BIO_new)
QUENLO_SSL(2, BIO_set_data)
QUENLO_SSL(2, BIO_set_flags)
QUENLO_SSL(2, BIO_set_init)
QUENLO_SSL(0, ERR_clear_error)
QUENLO_SSL(0, ERR_peek_last_error)
QUENLO_SSL(1, ERR_reason_error_string)
QUENLO_SSL(1, GENERAL_NAMES_free)
QUENLO_SSL(2, OPENSSL_init_ssl)
QUENLO_SSL(1, OPENSSL_sk_num)
QUENLO_SSL(2, OPENSSL_sk_value)
QUENLO_SSL(4, SSL_CTX_ctrl)
QUENLO_SSL(1, SSL_CTX_free)
QUENLO_SSL(3, SSL_CTX_load_verify_locations)
QUENLO_SSL(1, SSL_CTX_new)
QUENLO_SSL(1, SSL_CTX_set_default_verify_paths)
QUENLO_SSL(3, SSL_CTX_set_verify)
QUENLO_SSL(1, SSL_connect)
QUENLO_SSL(4, SSL_ctrl)
QUENLO_SSL(1, SSL_free)
QUENLO_SSL(1, SSL_get0_param)
QUENLO_SSL(2, SSL_get_error)
QUENLO_SSL(2, SSL_get_ex_data)
QUENLO_SSL(0, SSL_get_ex_data_X509_STORE_CTX_idx)
QUENLO_SSL(1, SSL_get_verify_result)
QUENLO_SSL(1, SSL_has_pending)
QUENLO_SSL(1, SSL_new)
QUENLO_SSL(4, SSL_peek_ex)
QUENLO_SSL(1, SSL_pending)
QUENLO_SSL(4, SSL_read_ex)
QUENLO_SSL(2, SSL_set1_host)
QUENLO_SSL(3, SSL_set_bio)
QUENLO_SSL(3, SSL_set_ex_data)
QUENLO_SSL(4, SSL_write_ex)
QUENLO_SSL(0, TLS_client_method)
QUENLO_SSL(4, X509_NAME_get_text_by_NID)
QUENLO_SSL(1, X509_STORE_CTX_get_current_cert)
QUENLO_SSL(1, X509_STORE_CTX_get_error_depth)
QUENLO_SSL(2, X509_STORE_CTX_get_ex_data)
QUENLO_SSL(2, X509_VERIFY_PARAM_set1_ip_asc)
QUENLO_SSL(4, X509_get_ext_d2i)
QUENLO_SSL(1, X509_get_subject_name)
QUENLO_SSL(1, X509_verify_cert_error_string)

#pragma GCC visibility pop

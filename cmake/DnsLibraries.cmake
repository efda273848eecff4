# The libraries the programs are built from, lowest first. A library may
# include and call only its own modules and those of the libraries it depends
# on (directly or through them); CheckLayers.cmake holds the build to that.
# A module is a path under src/ without its extension (.cpp and/or .h).
# Every module under src/ belongs to exactly one list.

set(DNS_LIBRARIES dns_base dns_codec dns_serving dns_engine dns_serve dns_dnssec dns_recursor
  dns_loadbalancer)

# Errors, logging, file reads and writes, threads, locks, hashing and sockets, and the
# small text, command-line and secret helpers, the secure random source, the
# wall clock, batched UDP receive and send, client access lists, and how a
# failed start-up ends: shared by every program.
set(dns_base_MODULES
  errors result octets number ascii ipv4_text command_line secret_text log log_limit file_read file_write
  thread signals rw_lock wyhash siphash hash_slots secure_random wall_clock socket_address socket_util tcp_framing
  start_failure reply_buffers udp_batch access_list)
set(dns_base_DEPENDS)
set(dns_base_EXTERNAL Threads::Threads)

# The DNS message codec.
set(dns_codec_MODULES
  constants name dns_name_context header reader writer record edns query udp_truncation
  rdata rdata/common rdata/dnssec rdata/extra rdata/misc rdata/obsolete rdata/tsig)
set(dns_codec_DEPENDS dns_base)

# Serving infrastructure shared by the query engine and the recursor:
# configuration, counters, the HTTP server and the control socket with the
# host that runs them side by side, the strict query reader with its error
# replies, UDP reply sizing, the DNS-over-TCP front end, and the programs'
# careful file writing.
set(dns_serving_MODULES
  config metrics authoritative_format http_server control_socket side_services
  query_protocol udp_response tcp_server serve_files)
set(dns_serving_DEPENDS dns_codec)

# Zone store and authoritative engine, and the start-up of the tolvik example
# over them. Cookies need libcrypto.
set(dns_engine_MODULES
  text zone backend_types backends/memory
  authoritative_response cookie response_cache server
  tolvik_main)
set(dns_engine_DEPENDS dns_serving)
set(dns_engine_EXTERNAL OpenSSL::Crypto)

# The serve program's UDP workers and its start-up.
set(dns_serve_MODULES serve_udp serve_main)
set(dns_serve_DEPENDS dns_engine)

# DNSSEC: canonical form, signature checks, key tags, the trust anchor. The
# signature primitives come from libcrypto.
set(dns_dnssec_MODULES
  dnssec/canonical dnssec/validator dnssec/rsa dnssec/keytag dnssec/trust_anchor dnssec/crypto)
set(dns_dnssec_DEPENDS dns_codec)
set(dns_dnssec_EXTERNAL OpenSSL::Crypto)

# The recursive resolver: caches, upstream transport, delegations, response
# handling, the resolution engine, validation of answers, and the program's
# client service. It shares the query checks, UDP reply sizing and TCP front
# end of the serving library, and nothing of the authoritative engine.
set(dns_recursor_MODULES
  recursor_verdict recursor_nameserver recursor_cache resolver recursor_no_edns recursor_transport
  recursor_policy
  recursor_referral recursor_result_builder recursor_response recursor_resolve_result
  recursor_own_addresses recursor_backoff recursor_dnssec_state recursor_key_cache recursor_state recursor_scope
  recursor_delegation recursor_dnssec recursor_machine recursor_resolution recursor
  recursor_work_queue recursor_client_reply recursor_server recursor_main)
set(dns_recursor_DEPENDS dns_serving dns_dnssec)

# The load balancer: the C library and the codec only.
set(dns_loadbalancer_MODULES
  loadbalancer/config loadbalancer/backend_server
  loadbalancer/connection_pool loadbalancer/server_pool loadbalancer/forwarder
  loadbalancer/frontend loadbalancer/health_check loadbalancer/metrics loadbalancer/vantor)
set(dns_loadbalancer_DEPENDS dns_codec)

# Programs: each links one library and, through it, the ones below.
set(DNS_PROGRAMS serve tolvik vantor recursor)
set(serve_LIBRARY dns_serve)
set(tolvik_LIBRARY dns_engine)
set(vantor_LIBRARY dns_loadbalancer)
set(recursor_LIBRARY dns_recursor)

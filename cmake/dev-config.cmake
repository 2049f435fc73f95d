# Development configuration: the stand-in services of tools/dev_services.py on 127.0.0.1.
# Used by scripts/run-client when no configuration of one's own is given.
set(QUILLORA_SUPABASE_URL "http://127.0.0.1:54321" CACHE STRING "")
set(QUILLORA_SUPABASE_ANON_KEY "dev-anon-key-for-the-local-stand-in" CACHE STRING "")
set(QUILLORA_BACKEND_URL_PROD "http://127.0.0.1:8000" CACHE STRING "")
set(QUILLORA_UPDATE_BASE_URL "http://127.0.0.1:8765" CACHE STRING "")

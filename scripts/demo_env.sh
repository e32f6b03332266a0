# Shared by scripts/demo.sh and bench/startup.sh (sourced from the top of the tree): the demo's
# test CA and keys, its component packages and its loopback server with the settings that point
# a system root at it.

# demo_make_tls DIR: a test CA, a certificate for 127.0.0.1 signed by it, and the report key pair.
demo_make_tls() {
  local dir=$1
  echo "== making a test CA, the server certificate and the report key"
  mkdir -p "$dir"
  (
    cd "$dir"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Kestrio demo CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
      -extfile ext.cnf 2>/dev/null
    openssl genrsa -out report.key 1024 2>/dev/null
    openssl rsa -in report.key -pubout -out report.pub 2>/dev/null
  )
}

# demo_make_packages FIXTURES STAGING PACKAGES [BOX_MIB]: the store client and the box component
# as 7z archives holding the fixture setup programs.
demo_make_packages() {
  local fixtures=$1 staging=$2 packages=$3 box_mib=${4:-24}
  echo "== packing the components (7z archives with the fixture setup programs)"
  local store=$staging/KestrioStore box=$staging/QuorBox
  mkdir -p "$store/resources/icon" "$box" "$packages"
  cp "$fixtures/Setup.exe" "$store/Setup.exe"
  cp "$fixtures/KestrioStore.exe" "$store/KestrioStore.exe"
  echo "store 5.1.0.100" > "$store/setup_behaviour.txt"
  echo engine > "$store/Kestrio.exe"
  echo launcher > "$store/KestrioLauncher.exe"
  echo uninstaller > "$store/Uninstall.exe"
  echo icon > "$store/resources/icon/apk.ico"
  cp "$fixtures/Setup.exe" "$box/Setup.exe"
  head -c $((box_mib << 20)) /dev/urandom > "$box/box.img"
  local c
  for c in KestrioStore QuorBox; do
    (cd "$staging/$c" && 7zz a -t7z -bd -bso0 "$packages/$c.7z" ./* >/dev/null)
  done
}

# demo_start_server DEMO_DIR RATE: starts the demo server on the packages of DEMO_DIR/packages;
# sets DEMO_SERVER (its pid), DEMO_API_PORT and DEMO_REPORT_PORT.
demo_start_server() {
  local demo=$1 rate=$2
  rm -f "$demo/ports"
  /usr/bin/python3 tools/demo_server/demo_server.py --cert "$demo/tls/server.pem" --key "$demo/tls/server.key" \
    --packages "$demo/packages" --report-private-key "$demo/tls/report.key" --events "$demo/events.jsonl" \
    --requests "$demo/requests.jsonl" --port-file "$demo/ports" --rate "$rate" &
  DEMO_SERVER=$!
  local _
  for _ in $(seq 100); do [ -s "$demo/ports" ] && break; sleep 0.1; done
  read -r DEMO_API_PORT DEMO_REPORT_PORT < "$demo/ports"
}

# demo_write_settings ROOT DEMO_DIR: settings.json of the system root, pointing at the server.
demo_write_settings() {
  local root=$1 demo=$2
  mkdir -p "$root"
  /usr/bin/python3 - "$root/settings.json" "$DEMO_API_PORT" "$DEMO_REPORT_PORT" "$demo/tls/ca.pem" \
    "$demo/tls/report.pub" <<'PY'
import json, sys
out, api, rep, ca, pub = sys.argv[1:]
json.dump({"api_host": "127.0.0.1:" + api, "api_test_host": "127.0.0.1:" + api, "ca_bundle": ca,
           "report_host": "127.0.0.1", "report_port": int(rep), "report_public_key": open(pub).read()},
          open(out, "w"), indent=1)
PY
}

# demo_xwd_to_png XWD PNG: an X window dump of 32 bits per pixel (what xwd writes for the demo's
# windows) as a PNG file, with the Python standard library only.
demo_xwd_to_png() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import struct, sys, zlib
d = open(sys.argv[1], "rb").read()
h = struct.unpack(">25I", d[:100])
header, width, height, order, bpp, line, ncolors = h[0], h[4], h[5], h[7], h[11], h[12], h[19]
masks = h[14:17]
if bpp != 32 or not width or not height or not all(masks):
    sys.exit("unexpected window dump: %d bits per pixel" % bpp)
start = header + ncolors * 12
shifts = [(m & -m).bit_length() - 1 for m in masks]
fmt = "<%dI" % width if order == 0 else ">%dI" % width
rows = bytearray()
for y in range(height):
    rows.append(0)
    for v in struct.unpack_from(fmt, d, start + y * line):
        rows += bytes(((v & m) >> s) & 0xFF for m, s in zip(masks, shifts))
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
PY
}

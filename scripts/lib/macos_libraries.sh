# The recipe for the launcher's static libraries for macOS on Apple silicon, sourced by
# scripts/build-macos.sh. Its own text is part of the cache key: any change here rebuilds them.
# Each library is cut down to what the launcher uses: HTTPS with HTTP/2 for libcurl, TLS and the
# digests for OpenSSL, deflate for libzip, and ICU's common library for case mapping.

# The source packages, in build order, as `apt-get source` names them.
MACOS_SOURCE_PACKAGES=(zlib openssl nghttp2 curl libzip icu)

# write_macos_tools <folder> <zig> <minimum macOS> <cache>: the compiler, archiver and
# indexer wrappers every build below and the launcher's own build use. zig keeps its own cache
# in <cache>/zig-cache. Whatever is compiled names files under <cache> (the sources, the
# libraries' headers, the toolchain's) as if <cache> were /talmor-cache: where this machine
# keeps the cache must not show in what it builds.
write_macos_tools() {
  local folder=$1 zig=$2 minimum=$3 cache=$4 tool
  mkdir -p "$folder"
  for tool in cc c++; do
    cat >"$folder/$tool" <<EOF
#!/bin/sh
# zig $tool for arm64 macOS $minimum. CMake's compiler check passes -Wl,-v, which zig refuses.
export ZIG_GLOBAL_CACHE_DIR='$cache/zig-cache' ZIG_LOCAL_CACHE_DIR='$cache/zig-cache'
for arg do
  shift
  [ "\$arg" = -Wl,-v ] || set -- "\$@" "\$arg"
done
exec '$zig' $tool -target aarch64-macos.$minimum '-ffile-prefix-map=$cache=/talmor-cache' "\$@"
EOF
  done
  for tool in ar ranlib; do
    printf '#!/bin/sh\nexec %s %s "$@"\n' "'$zig'" "$tool" >"$folder/$tool"
  done
  chmod 755 "$folder"/*
}

# build_macos_libraries <sources> <work> <prefix> <tools> <toolchain file> <jobs>: builds every
# library from the unpacked source packages in <sources> into <prefix>, using <work> for the
# build trees.
build_macos_libraries() {
  local sources=$1 work=$2 prefix=$3 tools=$4 toolchain=$5 jobs=$6
  local cflags="-O2 -g0"
  local -a cross_cmake=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain"
    -DTALMOR_MACOS_TOOLS="$tools" -DTALMOR_MACOS_PREFIX="$prefix"
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$cflags" -DCMAKE_INSTALL_PREFIX="$prefix"
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF)
  local src
  mkdir -p "$work" "$prefix/include" "$prefix/lib/pkgconfig"
  export CC="$tools/cc" CXX="$tools/c++" AR="$tools/ar" RANLIB="$tools/ranlib"

  echo "== zlib"
  src=$(source_folder "$sources" zlib)
  (cd "$src" && CHOST=aarch64-apple-darwin CFLAGS="$cflags" ./configure --static --prefix="$prefix" &&
    # configure picks Apple's libtool as the archiver on Darwin.
    make -j"$jobs" AR="$AR" ARFLAGS=rc RANLIB="$RANLIB" libz.a &&
    make install AR="$AR" ARFLAGS=rc RANLIB="$RANLIB") >"$work/zlib.log" 2>&1 || fail_log "$work/zlib.log"

  echo "== OpenSSL"
  src=$(source_folder "$sources" openssl)
  # No configuration file is ever read: the launcher's behaviour follows from its build alone.
  # The default file's name is made empty, which the library takes as "load nothing", so
  # neither OPENSSL_CONF in a player's environment nor a file in the openssldir counts; the
  # implicit loads are off as well (no-autoload-config, though a few object-name look-ups still
  # ask for one). The openssldir is private all the same: the default one would be /etc/ssl,
  # whose openssl.cnf on macOS is LibreSSL's; /var/empty is root's, empty and read-only there.
  # The trust store is named by the launcher itself.
  # The library keeps its folders and its compiler line as text (OpenSSL_version, OPENSSL_info):
  # the engine and module folders it never loads from are set to a name that exists nowhere,
  # the compiler is named as `cc` on PATH, the compat headers by a path inside the source, and
  # the build date is the source package's own (as Debian's builds set it).
  # Seeds come from the system's CCRandomGenerateBytes (in libSystem), whose two declarations
  # are all OpenSSL needs of CommonCrypto's headers, which zig does not carry.
  mkdir -p "$src/talmor-compat/CommonCrypto"
  printf '#include <stdint.h>\ntypedef int32_t CCStatus;\nenum { kCCSuccess = 0 };\n' \
    >"$src/talmor-compat/CommonCrypto/CommonCryptoError.h"
  printf '#include <stddef.h>\ntypedef CCStatus CCRNGStatus;\n%s\n' \
    'CCRNGStatus CCRandomGenerateBytes(void *bytes, size_t count);' \
    >"$src/talmor-compat/CommonCrypto/CommonRandom.h"
  sed -i 's/ossl_safe_getenv("OPENSSL_CONF")/""/' "$src/crypto/conf/conf_mod.c"
  grep -qF '(file = "")' "$src/crypto/conf/conf_mod.c" ||
    { echo "OpenSSL's default configuration file is no longer named where it was" >&2; exit 1; }
  local -a unused_folders=(ENGINESDIR=/nonexistent/talmor-engines
    MODULESDIR=/nonexistent/talmor-modules)
  local released
  released=$(dpkg-parsechangelog -l "$src/debian/changelog" -STimestamp)
  (cd "$src" && export PATH="$tools:$PATH" CC=cc AR=ar RANLIB=ranlib SOURCE_DATE_EPOCH="$released" &&
    ./Configure darwin64-arm64 no-shared no-tests no-module no-legacy no-engine \
      no-dso no-dtls no-ssl3 no-comp no-srp no-psk no-idea no-mdc2 no-rc5 no-seed no-whirlpool \
      no-camellia no-aria no-sm2 no-sm3 no-sm4 no-gost no-cms no-ts no-ocsp no-srtp no-ct \
      no-ui-console no-async no-autoload-config --prefix="$prefix" --libdir=lib \
      --openssldir=/var/empty/talmor-openssl CFLAGS="$cflags -Italmor-compat" &&
    make -j"$jobs" build_libs "${unused_folders[@]}" && make install_dev "${unused_folders[@]}") \
    >"$work/openssl.log" 2>&1 || fail_log "$work/openssl.log"

  echo "== nghttp2"
  src=$(source_folder "$sources" nghttp2)
  (cmake -S "$src" -B "$work/nghttp2" "${cross_cmake[@]}" -DENABLE_LIB_ONLY=ON \
      -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DWITH_LIBXML2=OFF \
      -DWITH_JEMALLOC=OFF &&
    cmake --build "$work/nghttp2" -j"$jobs" && cmake --install "$work/nghttp2") \
    >"$work/nghttp2.log" 2>&1 || fail_log "$work/nghttp2.log"

  echo "== libcurl"
  src=$(source_folder "$sources" curl)
  # For every macOS host, configure links CoreFoundation and SystemConfiguration, and the
  # resolver calls SystemConfiguration to synthesise NAT64 addresses for IPv4 literals. zig has
  # no frameworks: both go, and IPv4 literals are used as they are.
  sed -i 's/LDFLAGS="$LDFLAGS -framework CoreFoundation -framework SystemConfiguration"/:/' \
    "$src/configure"
  sed -i 's/^#    define CURL_OSX_CALL_COPYPROXIES 1$//' "$src/lib/curl_setup.h"
  (cd "$src" && ./configure --host=aarch64-apple-darwin --prefix="$prefix" CFLAGS="$cflags" \
      CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" \
      --disable-shared --enable-static --with-openssl="$prefix" --with-nghttp2="$prefix" \
      --with-zlib="$prefix" --with-ca-bundle=/etc/ssl/cert.pem --without-ca-path \
      --without-ca-fallback --disable-openssl-auto-load-config \
      --without-brotli --without-zstd --without-libpsl --without-libidn2 --without-librtmp \
      --without-libssh2 --without-libssh --without-libgsasl --without-gssapi --without-nghttp3 \
      --without-ngtcp2 --without-quiche --without-msh3 --without-hyper \
      --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
      --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
      --disable-gopher --disable-mqtt --disable-manual --disable-ntlm --disable-ntlm-wb \
      --disable-kerberos-auth --disable-negotiate-auth --disable-aws --disable-tls-srp \
      --disable-unix-sockets --disable-cookies --disable-mime --disable-form-api \
      --disable-netrc --disable-dateparse --disable-alt-svc --disable-hsts --disable-doh \
      --disable-websockets --disable-headers-api --disable-versioned-symbols &&
    make -j"$jobs" -C lib && make -C lib install && make -C include install &&
    make install-pkgconfigDATA) >"$work/curl.log" 2>&1 || fail_log "$work/curl.log"

  echo "== libzip"
  src=$(source_folder "$sources" libzip)
  (cmake -S "$src" -B "$work/libzip" "${cross_cmake[@]}" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
      -DENABLE_ZSTD=OFF -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
      -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF \
      -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF &&
    cmake --build "$work/libzip" -j"$jobs" && cmake --install "$work/libzip") \
    >"$work/libzip.log" 2>&1 || fail_log "$work/libzip.log"

  echo "== ICU (common library)"
  src=$(source_folder "$sources" icu)/source
  # A cross build reads two generated files from a host build; nothing needs compiling there.
  mkdir -p "$work/icu-host" "$work/icu" "$work/icu-compat"
  (cd "$work/icu-host" && CC=cc CXX=c++ AR=ar RANLIB=ranlib "$src/configure" &&
    make config/icucross.mk config/icucross.inc) >"$work/icu-host.log" 2>&1 ||
    fail_log "$work/icu-host.log"
  # common/putil.cpp wants <tzfile.h> for two folder names only.
  printf '#define TZDIR "/usr/share/zoneinfo"\n#define TZDEFAULT "/etc/localtime"\n' \
    >"$work/icu-compat/tzfile.h"
  # The case data is compiled into the common library: the stub data library suffices.
  (cd "$work/icu" && CFLAGS="$cflags" CXXFLAGS="$cflags" CPPFLAGS="-I$work/icu-compat" \
      "$src/configure" --host=aarch64-apple-darwin --with-cross-build="$work/icu-host" \
      --prefix="$prefix" --enable-static --disable-shared --disable-extras --disable-icuio \
      --disable-layoutex --disable-tools --disable-tests --disable-samples --disable-dyload \
      --with-data-packaging=archive &&
    mkdir -p lib bin && make -j"$jobs" -C stubdata && make -j"$jobs" -C common) \
    >"$work/icu.log" 2>&1 || fail_log "$work/icu.log"
  cp "$work/icu/lib/libicuuc.a" "$prefix/lib/"
  cp "$work/icu/stubdata/libicudata.a" "$prefix/lib/" 2>/dev/null ||
    cp "$work/icu/lib/libicudata.a" "$prefix/lib/"
  mkdir -p "$prefix/include/unicode"
  cp "$src"/common/unicode/*.h "$prefix/include/unicode/"
  write_pc "$prefix" icu-uc "ICU common" 72 "-licuuc -licudata"

  echo "== header-only libraries"
  # nlohmann/json from this machine's Debian package, with its CMake package files.
  cp -r /usr/include/nlohmann "$prefix/include/"
  mkdir -p "$prefix/share/cmake"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

# The unpacked folder of source package <name> in <sources>.
source_folder() {
  local dsc
  dsc=$(ls "$1/$2"_*.dsc | head -n1)
  local version
  version=$(sed -n 's/^Version: //p' "$dsc" | head -n1)
  version=${version#*:}  # no epoch in folder names
  echo "$1/$2-${version%-*}"
}

# write_pc <prefix> <name> <description> <version> <libs>
write_pc() {
  cat >"$1/lib/pkgconfig/$2.pc" <<EOF
prefix=$1
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: $2
Description: $3
Version: $4
Cflags: -I\${includedir}
Libs: -L\${libdir} $5
EOF
}

fail_log() {
  tail -n 60 "$1" >&2
  echo "failed; the whole log is $1" >&2
  exit 1
}

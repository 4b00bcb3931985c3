"""An independent mDNS stack (python3-zeroconf) for interop tests: registers one
instance of the node's service type at the given address, browses the type, and
prints each instance it resolves as one JSON line. Runs until killed.

usage: zeroconf_peer.py INSTANCE ADDRESS
"""

import json
import socket
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf

SERVICE_TYPE = "_pelvorVorneth._tcp.local."


def main():
    instance, address = sys.argv[1], sys.argv[2]
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    zc.register_service(ServiceInfo(
        SERVICE_TYPE, f"{instance}.{SERVICE_TYPE}", port=56781,
        addresses=[socket.inet_aton(address)], server=f"{instance}.local."))

    class Listener:
        def add_service(self, zc, type_, name):
            info = zc.get_service_info(type_, name, timeout=3000)
            if info is not None:
                print(json.dumps({"name": name, "addresses": info.parsed_addresses(),
                                  "port": info.port}), flush=True)

        def update_service(self, zc, type_, name):
            pass

        def remove_service(self, zc, type_, name):
            pass

    ServiceBrowser(zc, SERVICE_TYPE, Listener())
    print(json.dumps({"ready": True}), flush=True)
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main()

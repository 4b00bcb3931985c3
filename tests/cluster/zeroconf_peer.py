"""An independent mDNS stack (python3-zeroconf) for interop tests: registers one
instance of the node's service type at the given address, browses the type, and
prints as one JSON line each instance it resolves, each one withdrawn, and each
goodbye (a pointer record of the type with a time to live of 0) that it hears.
Runs until killed. With --claim it announces the instance, and a host name equal
to it, without probing first, as a responder does that takes a name another one
holds.

usage: zeroconf_peer.py INSTANCE ADDRESS [--claim]
"""

import json
import socket
import sys
import time

from zeroconf import IPVersion, RecordUpdateListener, ServiceBrowser, ServiceInfo, Zeroconf
from zeroconf.const import _TYPE_PTR

SERVICE_TYPE = "_pelvorVorneth._tcp.local."


def main():
    instance, address = sys.argv[1], sys.argv[2]
    claim = "--claim" in sys.argv[3:]
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    zc.register_service(ServiceInfo(
        SERVICE_TYPE, f"{instance}.{SERVICE_TYPE}", port=56781,
        addresses=[socket.inet_aton(address)], server=f"{instance}.local."),
        cooperating_responders=claim)

    class Listener:
        def add_service(self, zc, type_, name):
            info = zc.get_service_info(type_, name, timeout=3000)
            if info is not None:
                print(json.dumps({"name": name, "addresses": info.parsed_addresses(),
                                  "port": info.port}), flush=True)

        def update_service(self, zc, type_, name):
            pass

        def remove_service(self, zc, type_, name):
            print(json.dumps({"removed": name}), flush=True)

    class Goodbyes(RecordUpdateListener):
        def async_update_records(self, zc, now, records):
            for update in records:
                record = update.new
                if record.type == _TYPE_PTR and record.name == SERVICE_TYPE and record.ttl == 0:
                    print(json.dumps({"goodbye": record.alias}), flush=True)

    zc.add_listener(Goodbyes(), None)
    ServiceBrowser(zc, SERVICE_TYPE, Listener())
    print(json.dumps({"ready": True}), flush=True)
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main()

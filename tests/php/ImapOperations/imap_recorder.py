#!/usr/bin/python3
"""A loopback IMAPS proxy that records the commands a client sends, so a test
can check what reached the server (how many STOREs, which UIDs, how many
EXPUNGEs) without trusting the client's own account of it: the fault proxy of
tests/servers with no fault set.

    /usr/bin/python3 imap_recorder.py --target-port N

Commands (see tests/servers/imap_fault_proxy.py):
  commands {} -> every command line received so far, without its tag, in order
  clear    {}    forget them
  stop
"""
import os
import runpy

runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "servers", "imap_fault_proxy.py"),
               run_name="__main__")

"""The Dask client the distributed accumulation runs on, and the optional imports it needs.

:func:`client` connects to a running scheduler (checked within a timeout first) or
starts a local cluster; :func:`require` imports a part of Dask, or says how to install it.
"""

from __future__ import annotations

import contextlib
import sys
from typing import Any, Optional

import numpy as np

__all__ = ["client", "current_client", "require", "CONNECT_TIMEOUT"]


def require(module: str):
    try:
        return __import__(module, fromlist=["_"])
    except ImportError as error:
        raise ImportError(
            f"zu_tav's Dask path needs {module.split('.')[0]}: install it with "
            "pip install 'dask[dataframe]' distributed"
        ) from error


def current_client() -> Optional[Any]:
    """The Dask client computations run on now (as :func:`client` sets it), or ``None``.

    Nothing is imported: without ``distributed`` loaded there can be no client. Inside a
    task on a worker the answer is ``None`` too: the task computes where it runs, rather
    than wait on tasks of its own behind it.
    """
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return None
    try:
        distributed.get_worker()
        return None
    except ValueError:  # not in a task
        pass
    try:
        return distributed.default_client()
    except ValueError:  # no client
        return None


#: Seconds :func:`client` waits for a scheduler to answer.
CONNECT_TIMEOUT = 10.0


def _address(scheduler: str):
    """``(host, port)`` of a ``tcp://`` (or scheme-less) address, or ``None`` for other schemes."""
    if not isinstance(scheduler, str) or not scheduler.strip():
        raise ValueError(f"client: scheduler must be an address such as 'tcp://host:8786', "
                         f"got {scheduler!r}")
    scheme, _, rest = scheduler.strip().rpartition("://")
    if scheme == "tls":
        raise ValueError(f"client: {scheduler!r} is a TLS address, which needs certificates; "
                         "connect with distributed.Client(address, security=...) and call "
                         "zu_tav.accumulate inside it, or use a tcp:// address")
    if scheme not in ("", "tcp"):
        return None
    host, colon, port = rest.rpartition(":")
    if not colon:
        host, port = rest, "8786"
    host = host.strip("[]")
    if not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError(f"client: the scheduler address {scheduler!r} has no valid port; "
                         "a port is a number from 1 to 65535, as in 'tcp://host:8786'")
    if not host:
        raise ValueError(f"client: the scheduler address {scheduler!r} names no host")
    return host, int(port)


def _probe(scheduler: str, host: str, port: int, timeout: float) -> None:
    """Refuse an address where no Dask scheduler answers within ``timeout`` seconds.

    A scheduler speaks first: on a new connection it sends a handshake, a frame whose
    first 8 bytes are its length. Anything else (a web server such as the dashboard,
    a socket that never answers) is refused here rather than waited on.
    """
    import socket
    import struct

    try:
        connection = socket.create_connection((host, port), timeout=timeout)
    except socket.timeout:
        raise ConnectionError(f"client: no answer from {scheduler!r} within {timeout:g} s") from None
    except OSError as error:
        reason = error.strerror or str(error) or type(error).__name__
        raise ConnectionError(f"client: cannot connect to the Dask scheduler at {scheduler!r}: "
                              f"{reason.lower()}") from None
    with connection:
        received = b""
        try:
            connection.settimeout(timeout)
            while len(received) < 8:
                chunk = connection.recv(8 - len(received))
                if not chunk:
                    break
                received += chunk
        except OSError:
            pass
    if len(received) < 8 or not 0 < struct.unpack("<Q", received)[0] < 2**32:
        raise ConnectionError(
            f"client: {scheduler!r} accepts connections but is no Dask scheduler (nothing it "
            f"said within {timeout:g} s was a scheduler's greeting); check the address and "
            "port (a scheduler listens on 8786 by default; 8787 is its dashboard)"
        )


@contextlib.contextmanager
def client(scheduler: Optional[str] = None, workers: Optional[int] = None,
           connect_timeout: float = CONNECT_TIMEOUT, **cluster_options):
    """A Dask client for the duration of a ``with`` block, or none.

    Parameters
    ----------
    scheduler : str, optional
        The address of a running Dask scheduler (``"tcp://host:8786"``). The
        client is closed on exit; the cluster keeps running.
    workers : int, optional
        Start a ``distributed.LocalCluster`` of this many worker processes
        instead, and close it on exit.
    connect_timeout : float, default 10
        Seconds to wait for the scheduler to answer. A ``tcp://`` address where
        nothing answers as a Dask scheduler does in that time (a web server, the
        dashboard's port, a socket that never answers) is refused.
    **cluster_options
        Passed to ``LocalCluster`` (for example ``memory_limit="2GB"`` or
        ``threads_per_worker=1``). Its dashboard is off unless
        ``dashboard_address`` is given: the scheduler then serves no pages, on a
        free port of the loopback interface.

    Yields
    ------
    distributed.Client or None
        The client, which Dask computations inside the block use; ``None`` when
        neither ``scheduler`` nor ``workers`` is given (Dask then computes in the
        calling process).

    Raises
    ------
    ValueError
        Both ``scheduler`` and ``workers`` given, ``workers`` not a positive int, a
        malformed address (no valid port) or a ``tls://`` address, which needs
        certificates this function does not take.
    TypeError
        ``workers`` or ``connect_timeout`` of the wrong type.
    ConnectionError
        Nothing at ``scheduler`` answers as a Dask scheduler within ``connect_timeout``.
    ImportError
        ``distributed`` is not installed.

    Examples
    --------
    >>> from zu_tav.method.distributed import client
    >>> with client() as c:
    ...     print(c)
    None
    """
    from zu_tav._validation import check_real

    if scheduler is not None and workers is not None:
        raise ValueError("client: give either a scheduler address or a number of workers, not both")
    connect_timeout = check_real(connect_timeout, "connect_timeout", "client", low=0.0,
                                 open_low=True)
    if scheduler is None and workers is None:
        if cluster_options:
            raise ValueError("client: cluster options need workers=N")
        yield None
        return
    if workers is not None and (
        isinstance(workers, (bool, np.bool_)) or not isinstance(workers, (int, np.integer))
        or workers < 1
    ):
        raise ValueError(f"client: workers must be a positive int, got {workers!r}")
    if scheduler is not None:
        if cluster_options:
            raise ValueError("client: cluster options apply to a local cluster (workers=N) only")
        where = _address(scheduler)
        distributed = require("distributed")
        if where is not None:
            _probe(scheduler, *where, connect_timeout)
        try:
            connected = distributed.Client(scheduler, timeout=connect_timeout)
        except (OSError, TimeoutError) as error:
            raise ConnectionError(f"client: cannot connect to the Dask scheduler at "
                                  f"{scheduler!r}: {' '.join(str(error).split()) or 'timed out'}") from None
        with connected:
            yield connected
        return
    distributed = require("distributed")
    dask = require("dask")
    config = {}
    if cluster_options.get("dashboard_address") is None:
        # The scheduler always listens for HTTP; with no dashboard it serves nothing,
        # on a free loopback port rather than the dashboard's usual 8787.
        cluster_options["dashboard_address"] = None
        cluster_options.setdefault("scheduler_kwargs", {}).setdefault(
            "dashboard_address", "127.0.0.1:0")
        config["distributed.scheduler.http.routes"] = []
    with dask.config.set(config), distributed.LocalCluster(
        n_workers=int(workers), processes=True, **cluster_options
    ) as cluster, distributed.Client(cluster, timeout=connect_timeout) as connected:
        yield connected

// Sends a stream of values (a slider being dragged) at most once per interval and always ends with the
// last value: the first goes out at once, later ones wait for the interval and only the newest of them
// is sent. A value equal to the one just sent is not sent again.
export function throttle(send, intervalMs = 50) {
  let timer = 0;
  let pending;
  let hasPending = false;
  let last;
  let hasLast = false;
  const emit = (value) => {
    last = value;
    hasLast = true;
    send(value);
    timer = setTimeout(tick, intervalMs);
  };
  function tick() {
    timer = 0;
    if (!hasPending) return;
    hasPending = false;
    if (!(hasLast && pending === last)) emit(pending);
  }
  return {
    push(value) {
      if (timer) {
        pending = value;
        hasPending = true;
      } else if (!(hasLast && value === last)) {
        emit(value);
      }
    },
    // True while a value waits for its turn: the control still holds the operator's value.
    get busy() {
      return hasPending;
    },
    // A value that arrived from elsewhere: the next own value is sent even if it equals the last one sent.
    forget() {
      hasLast = false;
    },
  };
}

"""Refusal messages: the system's text word for word, then, after ": ",
what is at fault (the key or argument, index, value, allowed range)."""


def assert_refusal(error, message, detail=""):
    """The text of the refusal error is message followed by ": " and detail,
    or message alone when detail is "".

    error: the exception (or its text); message: the system's own text;
    detail: what the refusal names at fault."""
    text = str(error)
    assert text.startswith(message), f"{text!r} does not start with {message!r}"
    assert text == (f"{message}: {detail}" if detail else message), f"{text!r} does not name {detail!r}"

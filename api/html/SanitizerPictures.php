<?php
// The library's data: URI scheme, each URI counted by the body's guard before
// it is checked: the library writes every data: picture to a temporary file
// to read its image type, so a body of thousands of tiny pictures waits on
// the file system for as many files. Past the guard's count the body is shown
// as text for good, like any shape past a budget. Loaded only after the
// library itself.
declare(strict_types=1);

final class GuardedDataScheme extends HTMLPurifier_URIScheme_data
{
    public function __construct(private readonly SanitizerGuard $guard)
    {
    }

    public function doValidate(&$uri, $config, $context)
    {
        $this->guard->picture();
        return parent::doValidate($uri, $config, $context);
    }
}

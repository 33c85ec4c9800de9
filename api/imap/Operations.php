<?php
// Placeholder: the trait is filled in by its owner.
declare(strict_types=1);

trait ImapOperations
{
}
